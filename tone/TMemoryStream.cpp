/*
 * Writes overwrite in place and extend the vector only past its end; a gap left by seeking forward
 * is filled with zeros.
 */
#include "tone/TMemoryStream.h"

#include <cstring>

namespace tone {

void TMemoryStream::Clear()
{
    // The swap releases the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(bytes_);
    position_ = 0;
}

void TMemoryStream::Write(const void* data, std::size_t count)
{
    if (count == 0)
        return;
    if (position_ + count > bytes_.size())
        bytes_.resize(position_ + count);
    std::memcpy(bytes_.data() + position_, data, count);
    position_ += count;
}

} // namespace tone
