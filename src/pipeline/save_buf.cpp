#include "save_buf.h"

#include "threads/console.h"
#include "pipeline/plain_file.h"

#include <QDateTime>
#include <cstring>

SaveBuf* save_buf_queue = nullptr;

namespace {

ZeroedBlock zeroed(size_t bytes)
{
    return ZeroedBlock(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
}

}  // namespace

// spec_bytes_ is declared before the blocks and so is set before their sizes are computed from it;
// a negative band count gives 0.
SaveBuf::SaveBuf(int bands)
    : spec_bytes_(size_t(bands > 0 ? bands : 0) * mask_slot_bytes),
      spec_slots(zeroed(2 * spec_bytes_)),
      mask_slots(zeroed(2 * mask_slot_bytes)),
      spec_copy(zeroed(2 * spec_bytes_)),
      mask_copy(zeroed(2 * mask_slot_bytes))
{
}

void SaveBuf::enqueue(const float* spec, const char* mask)
{
    {
        QMutexLocker lock(&slots_mutex);
        std::memcpy(spec_slots.get() + size_t(next_slot) * spec_bytes_, spec, spec_bytes_);
        std::memcpy(mask_slots.get() + size_t(next_slot) * mask_slot_bytes, mask, mask_slot_bytes);
    }
    next_slot = next_slot + 1 > 1 ? 0 : next_slot + 1;
    ++enqueued_;
}

int SaveBuf::save()
{
    {
        QMutexLocker lock(&slots_mutex);
        std::memcpy(spec_copy.get(), spec_slots.get(), 2 * spec_bytes_);
        std::memcpy(mask_copy.get(), mask_slots.get(), 2 * mask_slot_bytes);
    }
    const std::string t = QDateTime::currentDateTime().toString("yyyyMMddhhmmss").toStdString();
    int failed = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string mask_name = t + "mask" + std::to_string(i);
        const std::string buf_name = t + "buf" + std::to_string(i) + ".raw";
        std::string why = write_plain_file(mask_name, mask_copy.get() + size_t(i) * mask_slot_bytes, mask_slot_bytes);
        std::string name = mask_name;
        if (why.empty()) {
            why = write_plain_file(buf_name, spec_copy.get() + size_t(i) * spec_bytes_, spec_bytes_);
            name = buf_name;
        }
        if (why.empty()) {
            console_line(">>> save success");
        } else {
            console_line("*** save " + name + " failed: " + why + " ***");
            ++failed;
        }
    }
    return failed;
}
