#pragma once

#include "daxrt/daxrt.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace daxemu {

class EmuDevice;

// A queue handle's state: a ring of fixed-size elements, each with the user value
// given at write. Set up by its creator's thread; once allocated, every field below
// `device` is guarded by that device's mutex.
class EmuFifo {
public:
    EmuFifo(std::string name, int hostAccess) : m_name(std::move(name)), m_hostAccess(hostAccess) {}

    bool full() const { return m_count == m_capacity; }
    bool empty() const { return m_count == 0; }
    uint8_t* slot(unsigned index) { return m_storage.data() + static_cast<size_t>(index) * m_elemSize; }
    uint8_t* front() { return slot(m_head); }
    uint64_t frontUser() const { return m_users[m_head]; }
    // The next free slot; push() makes it the newest element.
    uint8_t* back() { return slot((m_head + m_count) % m_capacity); }
    void push(uint64_t user)
    {
        m_users[(m_head + m_count) % m_capacity] = user;
        ++m_count;
    }
    void pop()
    {
        m_head = (m_head + 1) % m_capacity;
        --m_count;
    }

    std::string m_name;
    int m_hostAccess;
    std::shared_ptr<EmuDevice> m_device; // null until allocated

    daxTensorDescriptor_t m_tensor{};
    uint32_t m_elemSize = 0;
    unsigned m_capacity = 0;
    std::vector<uint8_t> m_storage;
    std::vector<uint64_t> m_users;
    unsigned m_head = 0;
    unsigned m_count = 0;
    unsigned m_reserved = 0; // input elements promised to queued inferences
    bool m_released = false;
};

} // namespace daxemu
