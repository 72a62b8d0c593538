// Opens arbitrary bytes as a container in an in-memory file with a size cap
// and runs reads, writes and a map build through it. Input layout:
//   byte 0       flags: bit 0 repair the header (tag, boot signature, checksum,
//                a small Size) so deeper code is reached; bit 1 build the map;
//                bit 2 ZeroFill off
//   byte 1       number of operations (at most 32)
//   8 bytes each kind (bit 0 write, bits 4-7 sector high), sectors - 1 (0-63),
//                2 bytes unused, u32 sector low
//   the rest     the container file
#include "krvh.h"
#include "krvh_host_posix.h"

#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kCap = 8u << 20;

void Repair(std::vector<unsigned char>& file) {
    if (file.size() < 1024) return;
    KRVH_HEADER h;
    std::memcpy(&h, file.data(), sizeof h);
    h.CmpssFl[0] = KRVH_CMPSSFL_0;
    h.CmpssFl[1] = KRVH_CMPSSFL_1;
    if (h.BootSignature == KRVH_BOOT_SIGNATURE) h.BootSignature = 0;
    h.Size &= 0xFFFFF;
    KRVH_OBJ_IMG sum;
    sum.Header = h;
    h.ChkSum = sum.HeaderChecksum();
    std::memcpy(file.data(), &h, sizeof h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned flags = data[0];
    std::size_t ops = data[1] % 33;
    std::size_t at = 2;
    if (size < at + ops * 8) ops = (size - at) / 8;
    const unsigned char* script = data + at;
    at += ops * 8;
    std::vector<unsigned char> file(data + at, data + size);
    if (file.size() > kCap) return 0;
    if (flags & 1) Repair(file);

    KRVH_POSIX_FILE host;
    host.memory = &file;
    host.memoryCap = kCap;
    KRVH_IMG_RW* rw = KRVH_Img_Create(&host, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
    if (rw == nullptr) return 0;
    rw->Image->NewModifyTag();
    rw->ZeroFill = (flags & 4) ? 0 : 1;
    for (std::size_t n = 0; n < ops; ++n) {
        const unsigned char* op = script + n * 8;
        const LONG bytes = static_cast<LONG>((op[1] % 64) + 1) * 512;
        ULONG low;
        std::memcpy(&low, op + 4, 4);
        const ULONG high = op[0] >> 4;
        // Exactly the request's size, so any overrun is caught.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(bytes), static_cast<unsigned char>(n));
        const LONG r = (op[0] & 1) ? rw->Write(nullptr, low, high, buffer.data(), bytes)
                                   : rw->Read(nullptr, low, high, buffer.data(), bytes);
        if (r > bytes) __builtin_trap();
    }
    if (flags & 2) {
        KRVH_MAP_WRITER state{};
        (void)BuildModifyTagMap(&state, rw);
    }
    KRVH_Img_Destroy(rw);
    if (file.size() > kCap) __builtin_trap();
    return 0;
}
