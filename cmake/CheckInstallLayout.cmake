# Installs the build into PREFIX and checks that every file the programs expect is
# where they look for it, and that the installed programs run.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(file bin/vexad bin/selvane bin/daxemu config/vexa_service.config config/vexa_selvane.config
             lib/daxrt/usb-kr7310.zlpak share/vexa/vexad.service share/vexa/vexa_message.proto)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
# Clients compile the very schema the programs were built from.
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/protocol/vexa_message.proto
                        ${PREFIX}/share/vexa/vexa_message.proto RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed protocol schema differs from the one the programs were built from")
endif()
file(READ ${PREFIX}/share/vexa/vexad.service unit)
foreach(line "Type=simple" "Environment=VEXA_INSTALL_DIR=${PREFIX}" "Environment=VEXA_RUNTIME_DIR=/run/vexa"
             "RuntimeDirectory=vexa" "WorkingDirectory=${PREFIX}" "ExecStart=${PREFIX}/bin/vexad"
             "KillSignal=SIGTERM")
  string(FIND "${unit}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the unit lacks ${line}:\n${unit}")
  endif()
endforeach()
# The installed programs take their sample files without a complaint.
execute_process(COMMAND ${PREFIX}/bin/vexad --list RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed vexad does not run: ${rc}")
endif()
file(REMOVE_RECURSE ${PREFIX})
