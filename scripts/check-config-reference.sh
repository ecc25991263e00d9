#!/usr/bin/env bash
# Fails when the sources read a configuration key that docs/configuration.md has no
# row for, naming the key and the file that reads it, and when the reference lists a
# key nothing reads. Keys are found as the string arguments of the parser's lookups
# (get, getDefault, isOn, the list lookups with their list's name) in every source of
# the programs, and as every dotted key text in the sources named *Config* (the
# parsers' own, with tables of keys). The members of a list's elements
# (`list[].member`) that the parser's list code reads itself count as read when the
# list is. A text key with a fixed set of values (a choice in a parser's table) must
# list exactly that set in its range column, saying "any case" where the parser takes
# any, and a string row that lists only a set must be such a choice.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
doc="$root/docs/configuration.md"

mapfile -t sources < <(cd "$root" && find utils service/src tools -name '*.cpp' -o -name '*.h' |
                       grep -vE '/(tests|fuzz|bench)/' | sort)
[ ${#sources[@]} -gt 0 ] || { echo "no sources found under $root"; exit 1; }

# One "key<TAB>file" line per key read.
read_keys() {
  (cd "$root" && perl -0777 -ne '
    my $text = $_;
    my $file = $ARGV;
    while ($text =~ /\b(?:get|getDefault|isOn)\s*\(\s*"([^"]+)"/g) { print "$1\t$file\n"; }
    while ($text =~ /\bparse(?:Integer|Boolean|TagMap)FromConfigListWithSubclass\s*\(\s*("[^"]*"|\w+)\s*,\s*"([^"]+)"/g) {
      my ($list, $member) = ($1, $2);
      if ($list =~ /^"(.*)"$/) { $list = $1; }
      elsif ($text =~ /\b\Q$list\E\s*=\s*"([^"]+)"/) { $list = $1; }
      print "${list}[].$member\t$file\n";
    }
    while ($text =~ /\bparseFwFromConfigList\s*\(\s*"([^"]+)"/g) { print "$1\t$file\n"; }
    if ($file =~ /Config[^\/]*$/) {
      while ($text =~ /"([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)+)"/g) { print "$1\t$file\n"; }
    }
  ' "${sources[@]}") | sort -u
}

# The keys the reference lists: the first cell, in backticks, of each row of a table
# whose header starts with "| key |".
documented=$(awk '/^\| *key *\|/ { keys = 1; next } !/^\|/ { keys = 0 }
                  keys && match($0, /^\| `[^`]*` \|/) { print substr($0, 4, RLENGTH - 6) }' "$doc" | sort -u)

missing=0
count=0
while IFS=$'\t' read -r key file; do
  count=$((count + 1))
  if ! grep -qxF -- "$key" <<<"$documented"; then
    echo "$file reads the key $key, which docs/configuration.md does not list"
    missing=1
  fi
done < <(read_keys)
[ $count -gt 0 ] || { echo "no key found in the sources: the scan is broken"; exit 1; }
read=$(read_keys | cut -f1 | sort -u)
while read -r key; do
  grep -qxF -- "$key" <<<"$read" && continue
  # A member of a list's elements, read by the list code when the list is read.
  [[ "$key" == *'[].'* ]] && grep -qxF -- "${key%%\[\]*}" <<<"$read" && continue
  [[ "$key" == *'[].'* ]] && grep -q -- "^${key%%\[\]*}\[\]\." <<<"$read" && continue
  echo "docs/configuration.md lists the key $key, which no source reads"
  missing=1
done <<<"$documented"

# One "key<TAB>sorted,values<TAB>any|exact" line per choice key.
code_choices() {
  (cd "$root" && perl -0777 -ne '
    while (/\bchoice(AnyCase)?\s*\(\s*"([^"]+)"\s*,\s*"[^"]*"\s*,\s*"([^"]+)"/g) {
      print "$2\t" . join(",", sort split(/\|/, $3)) . "\t" . ($1 ? "any" : "exact") . "\n";
    }' "${sources[@]}") | sort -u
}
doc_choices() {
  perl -ne '
    next unless /^\| `([^`]+)` \| string \|/;
    my $key = $1;
    my @cells = split /\s\|\s/;
    my $range = $cells[3];
    next unless $range =~ /^((?:`"[^"`]*"`(?:, )?)+)\s*(?:\(([^)]*)\))?$/;
    my ($set, $note) = ($1, $2 // "");
    my @values = $set =~ /`"([^"`]*)"`/g;
    print "$key\t" . join(",", sort @values) . "\t" . ($note =~ /any case/ ? "any" : "exact") . "\n";
  ' "$doc" | sort -u
}
if ! choice_diff=$(diff <(code_choices) <(doc_choices)); then
  echo "the sets of values of text keys differ between the parsers (<) and docs/configuration.md (>):"
  echo "$choice_diff" | grep '^[<>]'
  missing=1
fi
[ $missing -eq 0 ] && echo "the $(wc -l <<<"$read") keys read and the rows of docs/configuration.md agree"
exit $missing
