#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tone {

// A growable block of bytes with a current position, as the wave image
// needs: clear, write at the position, seek, and one contiguous block.
class TMemoryStream {
public:
    // Empties the stream and gives its memory back.
    void Clear();
    // Writes at the current position, growing the stream as needed.
    void Write(const void* data, std::size_t count);
    void SetPosition(std::size_t position) { position_ = position; }
    std::size_t Position() const { return position_; }
    std::size_t Size() const { return bytes_.size(); }
    const std::uint8_t* Memory() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace tone
