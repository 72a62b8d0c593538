// Walks a container file the way the format defines it and collects problems:
// positions (at least 16, below Used, on the 8-sector grid, inside the file),
// structures referenced twice or overlapping, the ModifyTag map chain, and
// the sectors below Used that nothing names (leaks).
//
// What a crash may leave is told apart from damage. The container never
// names or writes a sector past the Used of the header on disk, so a crash
// leaves leaks (sectors of an unused step, tables and blocks whose parents
// never reached the disk) and, for writes that no flush acknowledged,
// tables or written sectors that were named but never reached the file (a
// table there reads as empty; such a sector fails to read until it is
// written again). Those are notes, not corruption; a missing table (or
// map) is corruption when the header says the container was closed cleanly
// (its map was written for this generation). Written sectors past the end
// are always notes: a data write that failed leaves them in a cleanly
// closed container too.
#include "container_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Extent {
    std::uint64_t start;
    std::uint64_t sectors;
    std::string what;
};

std::string FormatV(const char* fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    return text;
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = FormatV(fmt, args);
    va_end(args);
    return text;
}

class Walker {
public:
    Walker(int fd, CheckReport& report) : fd_(fd), r_(report) {}

    void Run() {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            r_.headerCode = -1;
            r_.problems.push_back(Format("cannot stat the file: %s", std::strerror(errno)));
            return;
        }
        r_.fileSectors = (static_cast<std::uint64_t>(st.st_size) + 511) / 512;
        fileBytes_ = static_cast<std::uint64_t>(st.st_size);
        if (!ReadHeader()) return;
        used_ = r_.header.Used;
        clean_ = r_.header.MapHead != 0 && r_.header.MapTime == r_.header.ModifyTime;
        r_.cleanlyClosed = clean_;
        if (used_ < 8) Problem("header: Used %u is below 8", used_);
        // Used starts at 8 and grows by 8 or 128 sectors.
        else if (used_ % 8 != 0) Problem("header: Used %u is not a multiple of 8", used_);
        if (used_ > 8) WalkTable0();
        const std::size_t before = r_.problems.size();
        std::uint64_t covered = 0;
        const bool ended = WalkMap(covered);
        if (r_.problems.size() > before) r_.mapError = r_.problems[before];
        if (ended) FinishMap(covered);
        CheckOverlaps();
        CountLeaks();
        // A count only, never read back: more than in use means leaked
        // tables, fewer a header a crash kept from being rewritten (and
        // every later close counts on from it). Neither misleads a reader.
        const std::uint64_t tableSecs = r_.tables * 8;
        if (tableSecs != r_.header.TableSecs) {
            Leak("header: TableSecs %u, but %llu tables (%llu sectors) are in use", r_.header.TableSecs,
                 static_cast<unsigned long long>(r_.tables), static_cast<unsigned long long>(tableSecs));
        }
    }

private:
    __attribute__((format(printf, 2, 3))) void Problem(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        Add(r_.problems, FormatV(fmt, args));
        va_end(args);
    }
    __attribute__((format(printf, 2, 3))) void Leak(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        Add(r_.leaks, FormatV(fmt, args));
        va_end(args);
    }
    __attribute__((format(printf, 2, 3))) void Note(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        Add(r_.notes, FormatV(fmt, args));
        va_end(args);
    }
    // Damage in a cleanly closed container, a note after a crash.
    __attribute__((format(printf, 2, 3))) void Missing(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        Add(clean_ ? r_.problems : r_.notes, FormatV(fmt, args));
        va_end(args);
    }
    void Add(std::vector<std::string>& list, std::string text) {
        if (list.size() > kMaxProblems) return;
        if (list.size() == kMaxProblems) {
            list.push_back("(further problems not listed)");
            return;
        }
        list.push_back(std::move(text));
    }

    bool ReadAt(std::uint64_t sector, void* buffer, std::size_t bytes) {
        std::memset(buffer, 0, bytes);
        const ssize_t got = pread(fd_, buffer, bytes, static_cast<off_t>(sector * 512));
        return got == static_cast<ssize_t>(bytes);
    }

    bool ReadHeader() {
        unsigned char bytes[1024];
        if (!ReadAt(0, bytes, sizeof bytes)) {
            r_.headerCode = -1;
        } else {
            std::memcpy(&r_.header, bytes, sizeof bytes);
            ULONG sum = 0;
            for (int i = 0; i < 0x4A; ++i) sum += bytes[i];
            if (sum == 0) sum = 0xFFFFFFFF;
            if (r_.header.CmpssFl[0] != KRVH_CMPSSFL_0 || r_.header.CmpssFl[1] != KRVH_CMPSSFL_1 ||
                r_.header.BootSignature == KRVH_BOOT_SIGNATURE) {
                r_.headerCode = -2;
            } else if (sum != r_.header.ChkSum) {
                r_.headerCode = -3;
            }
        }
        if (r_.headerCode == -3) Problem("header: %s", HeaderCodeText(r_.headerCode));
        return r_.headerCode == 0;
    }

    // A table or block position; adds its extent when it is usable.
    bool Position(ULONG sector, ULONG sectors, const std::string& where, const char* what) {
        bool ok = true;
        if (sector < 16) {
            Problem("%s: %s at sector %u is below 16", where.c_str(), what, sector);
            ok = false;
        } else if (sector >= used_ || static_cast<std::uint64_t>(sector) + sectors > used_) {
            Problem("%s: %s at sector %u is not below Used %u", where.c_str(), what, sector, used_);
            ok = false;
        }
        if (sector % 8 != 0) {
            Problem("%s: %s at sector %u is not on an 8-sector boundary", where.c_str(), what, sector);
            ok = false;
        }
        if (ok) extents_.push_back({sector, sectors, Format("%s at sector %u (%s)", what, sector, where.c_str())});
        return ok;
    }

    bool TableInFile(ULONG sector, const std::string& where, const char* what) {
        if (static_cast<std::uint64_t>(sector) * 512 + 4096 > fileBytes_) {
            Missing("%s: %s at sector %u lies outside the file", where.c_str(), what, sector);
        }
        return true;  // read as far as the file goes, as empty beyond it
    }

    // A table that more than one entry names is walked once: CheckOverlaps
    // reports the second reference, and cross-linked tables cannot multiply
    // the walk (128 x 256 x 1024 leaf visits from a handful of tables).
    bool FirstVisit(ULONG sector) { return walked_.insert(sector).second; }

    void WalkTable0() {
        ULONG table0[128];
        extents_.push_back({8, 8, "table 0 at sector 8"});
        ++r_.tables;
        if (!ReadAt(8, table0, sizeof table0)) {
            Problem("table 0: sector 8 lies outside the file");
            return;
        }
        for (ULONG i = 0; i < 128; ++i) {
            if (table0[i] == 0) continue;
            const std::string where = Format("table 0 entry %u", i);
            if (!Position(table0[i], 8, where, "level-1 table") || !FirstVisit(table0[i])) continue;
            ++r_.tables;
            if (TableInFile(table0[i], where, "level-1 table")) WalkLevel1(i, table0[i]);
        }
    }

    void WalkLevel1(ULONG i, ULONG sector) {
        std::vector<ULONG> table(1024);
        (void)ReadAt(sector, table.data(), 4096);
        for (ULONG j = 0; j < 1024; ++j) {
            if (table[j] == 0) continue;
            const std::string where = Format("level-1 table at sector %u entry %u", sector, j);
            // The top two bits of the index repeat the low two of table 0's.
            if ((j >> 8) != (i & 3)) {
                Problem("%s: entry is unreachable for table 0 entry %u", where.c_str(), i);
                continue;
            }
            if (!Position(table[j], 8, where, "level-2 table") || !FirstVisit(table[j])) continue;
            ++r_.tables;
            const ULONG blockBase = (i << 25) | ((j & 0xFF) << 17);
            if (TableInFile(table[j], where, "level-2 table")) WalkLevel2(blockBase, table[j]);
        }
    }

    void WalkLevel2(ULONG blockBase, ULONG sector) {
        std::vector<ULONG> table(1024);
        (void)ReadAt(sector, table.data(), 4096);
        for (ULONG k = 0; k < 1024; ++k) {
            if (table[k] == 0) continue;
            const std::string where = Format("level-2 table at sector %u entry %u", sector, k);
            if (!Position(table[k], 8, where, "leaf table") || !FirstVisit(table[k])) continue;
            ++r_.tables;
            if (TableInFile(table[k], where, "leaf table")) WalkLeaf(blockBase | (k << 7), table[k]);
        }
    }

    void WalkLeaf(ULONG blockBase, ULONG sector) {
        KRVH_BLOCK_ENTRY entries[128];
        (void)ReadAt(sector, entries, sizeof entries);
        for (ULONG n = 0; n < 128; ++n) {
            const KRVH_BLOCK_ENTRY& e = entries[n];
            if (e.DataSector == 0) continue;
            const ULONG block = blockBase | n;
            const std::string where = Format("block %u (leaf table at sector %u entry %u)", block, sector, n);
            ++r_.allocatedBlocks;
            r_.blocks.emplace_back(block, e.ModifyTag);
            if (e.ModifyTag > r_.header.ModifyTag) {
                Problem("%s: ModifyTag %u is newer than the header's %u", where.c_str(), e.ModifyTag,
                        r_.header.ModifyTag);
            }
            if (!Position(e.DataSector, 128, where, "data block")) continue;
            int last = -1;
            for (int s = 127; s >= 0; --s) {
                if ((e.Bitmap[s / 8] >> (s % 8)) & 1) {
                    last = s;
                    break;
                }
            }
            // A write that failed, or that a crash cut off before a flush;
            // the sector cannot be read until it is written again.
            if (last >= 0 && (static_cast<std::uint64_t>(e.DataSector) + last + 1) * 512 > fileBytes_) {
                Note("%s: written sector %d at sector %u lies outside the file", where.c_str(), last,
                        e.DataSector + last);
            }
        }
    }

    // Follows the chain; true when it ends with its (0, 0) pair. Tables
    // linked after the one with the terminator are left over from a longer
    // earlier map (a later close reuses the chain and keeps its links): they
    // are walked as tables of the chain, their pairs are not read.
    bool WalkMap(std::uint64_t& covered) {
        ULONG sector = r_.header.MapHead;
        if (sector == 0) return false;
        r_.mapPresent = true;
        std::set<ULONG> seen;
        std::string where = "header MapHead";
        bool ended = false;
        for (;;) {
            if (!seen.insert(sector).second) {
                Problem("%s: map chain returns to the map table at sector %u", where.c_str(), sector);
                return false;
            }
            if (!Position(sector, 8, where, "map table")) return false;
            ++r_.tables;
            if (!TableInFile(sector, where, "map table")) return false;
            std::vector<ULONG> table(1024);
            (void)ReadAt(sector, table.data(), 4096);
            if (table[1] != 0) Missing("map table at sector %u: word 1 is %u, not 0", sector, table[1]);
            for (ULONG w = 2; !ended && w < 1024; w += 2) {
                if (table[w] == 0 && table[w + 1] == 0) {
                    ended = true;
                    break;
                }
                if (table[w] == 0) Missing("map table at sector %u word %u: pair with count 0", sector, w);
                covered += table[w];
                r_.mapPairs.emplace_back(table[w], table[w + 1]);
            }
            if (table[0] == 0) {
                if (!ended) Missing("map table at sector %u: the map ends without its (0, 0) pair", sector);
                return ended;
            }
            where = Format("map table at sector %u word 0", sector);
            sector = table[0];
        }
    }

    void FinishMap(std::uint64_t covered) {
        const std::uint64_t blocks = (static_cast<std::uint64_t>(r_.header.Size) + 127) / 128;
        if (covered != blocks) {
            Missing("ModifyTag map: covers %llu blocks, the disk has %llu", static_cast<unsigned long long>(covered),
                    static_cast<unsigned long long>(blocks));
            return;
        }
        // A map written at the last close must agree with the blocks' tags.
        if (r_.header.MapTime != r_.header.ModifyTime) return;
        std::uint64_t block = 0;
        auto it = r_.blocks.begin();
        for (const auto& [count, tag] : r_.mapPairs) {
            const std::uint64_t end = block + count;
            std::uint64_t allocated = 0;
            for (; it != r_.blocks.end() && it->first < end; ++it) {
                ++allocated;
                if (it->second != tag) {
                    Problem("ModifyTag map: block %u has tag %u, the map says %u", it->first, it->second, tag);
                    return;
                }
            }
            if (tag != 0 && allocated != count) {
                Problem("ModifyTag map: blocks %llu to %llu are not all allocated though tagged %u",
                        static_cast<unsigned long long>(block), static_cast<unsigned long long>(end - 1), tag);
                return;
            }
            block = end;
        }
    }

    // Sectors from 16 to Used that no table or block takes.
    void CountLeaks() {
        if (used_ <= 16 || r_.headerCode != 0) return;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const Extent& e : extents_) spans.emplace_back(e.start, e.start + e.sectors);
        std::sort(spans.begin(), spans.end());
        std::uint64_t at = 16, leaked = 0;
        for (const auto& [start, end] : spans) {
            if (start > at) leaked += std::min<std::uint64_t>(start, used_) - at;
            at = std::max(at, end);
            if (at >= used_) break;
        }
        if (at < used_) leaked += used_ - at;
        r_.leakedSectors = leaked;
        if (leaked != 0) {
            Leak("%llu sector%s below Used %u belong to no table or block", static_cast<unsigned long long>(leaked),
                 leaked == 1 ? "" : "s", used_);
        }
    }

    void CheckOverlaps() {
        std::sort(extents_.begin(), extents_.end(),
                  [](const Extent& a, const Extent& b) { return a.start < b.start; });
        for (std::size_t n = 1; n < extents_.size(); ++n) {
            const Extent& a = extents_[n - 1];
            const Extent& b = extents_[n];
            if (b.start < a.start + a.sectors) {
                if (a.start == b.start) Problem("%s is referenced twice (also %s)", b.what.c_str(), a.what.c_str());
                else Problem("%s overlaps %s", b.what.c_str(), a.what.c_str());
            }
        }
    }

    // A file damaged all over lists this many problems and then says that
    // more were found: the list is for reading, and one problem already
    // fails the check.
    static constexpr std::size_t kMaxProblems = 1000;
    int fd_;
    CheckReport& r_;
    bool clean_ = false;
    std::uint64_t fileBytes_ = 0;
    ULONG used_ = 0;
    std::vector<Extent> extents_;
    std::set<ULONG> walked_;
};

}  // namespace

CheckReport CheckContainer(int fd) {
    CheckReport report;
    Walker(fd, report).Run();
    return report;
}

const char* HeaderCodeText(LONG code) {
    switch (code) {
    case 0: return "valid";
    case -1: return "the header cannot be read (the file is shorter than 1024 bytes)";
    case -2: return "not a KRVMDISK container (no 'CmpssFl' tag, or a boot signature at 0x3FE)";
    case -3: return "the header checksum is wrong";
    default: return "unknown header state";
    }
}
