#include "Common/Archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using Components = std::vector<std::string>;

// Linux's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
constexpr size_t kReadBlockSize = 1 << 20;

Components Split(std::string_view path) {
    Components parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

std::string Join(const Components& parts) {
    std::string path;
    for (const std::string& part : parts) path.append(path.empty() ? "" : "/").append(part);
    return path;
}

// An entry's path as components below the folder ("." and empty parts dropped); false when it is absolute or
// climbs with "..".
bool EntryComponents(const char* path, Components* parts) {
    if (path == nullptr || path[0] == '/') return false;
    parts->clear();
    for (std::string& part : Split(path)) {
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts->push_back(std::move(part));
    }
    return true;
}

// The symbolic links the archive has made so far, by their place below the folder. Since the folder held nothing
// before, these are all the links there are, and a path can be resolved as the kernel would resolve it.
class LinkTable {
public:
    // The place a path really names below the folder: every link on the way followed (the last component's only
    // when followLast), every ".." taken back. False when the path leaves the folder or passes too many links.
    bool Resolve(const Components& path, bool followLast, Components* physical) const {
        std::deque<std::string> pending(path.begin(), path.end());
        Components resolved;
        int hops = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (resolved.empty()) return false;
                resolved.pop_back();
                continue;
            }
            resolved.push_back(std::move(part));
            if (pending.empty() && !followLast) break;
            const auto link = links_.find(Join(resolved));
            if (link == links_.end()) continue;
            if (++hops > kMaxLinkHops || link->second.empty() || link->second[0] == '/') return false;
            resolved.pop_back();  // the link's target goes on from the folder that holds the link
            const Components target = Split(link->second);
            pending.insert(pending.begin(), target.begin(), target.end());
        }
        *physical = std::move(resolved);
        return true;
    }

    bool IsLink(const Components& place) const { return links_.contains(Join(place)); }

    // Whether every link, with this one added at place (physical), still resolves inside the folder.
    bool StaysInsideWith(const Components& place, const std::string& target) const {
        LinkTable next = *this;
        next.links_[Join(place)] = target;
        Components ignored;
        for (const auto& [where, what] : next.links_) {
            Components from = Split(where);
            from.pop_back();
            for (const std::string& part : Split(what)) from.push_back(part);
            if (!next.Resolve(from, true, &ignored)) return false;
        }
        return true;
    }

    void Add(const Components& place, const std::string& target) { links_[Join(place)] = target; }
    void Remove(const Components& place) { links_.erase(Join(place)); }

private:
    std::map<std::string, std::string> links_;
};

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

class Extraction {
public:
    Extraction(const std::string& archivePath, const std::string& folder, std::string* error)
        : archivePath_(archivePath), folder_(folder), error_(error) {}

    bool Run() {
        std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
        std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
        if (!reader || !writer) return Fail("cannot allocate the archive reader");
        archive_read_support_filter_all(reader.get());
        archive_read_support_format_tar(reader.get());
        // Owners are never taken from the archive; paths are made absolute here after they were checked.
        archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                         ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        if (archive_read_open_filename(reader.get(), archivePath_.c_str(), kReadBlockSize) != ARCHIVE_OK) {
            return Fail(archive_error_string(reader.get()));
        }
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return Fail(archive_error_string(reader.get()));
            if (!Extract(reader.get(), writer.get(), entry)) return false;
        }
        if (archive_write_close(writer.get()) != ARCHIVE_OK) return Fail(archive_error_string(writer.get()));
        return true;
    }

private:
    bool Fail(const char* reason) {
        *error_ = archivePath_ + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    bool Refuse(const char* name, const std::string& why) {
        *error_ = archivePath_ + ": refusing entry '" + (name != nullptr ? name : "") + "': " + why;
        return false;
    }

    std::string Absolute(const Components& place) const { return folder_ + "/" + Join(place); }

    bool Extract(archive* reader, archive* writer, archive_entry* entry) {
        const char* name = archive_entry_pathname(entry);
        Components path;
        if (!EntryComponents(name, &path)) return Refuse(name, "absolute path or \"..\"");
        if (path.empty()) return archive_read_data_skip(reader) >= ARCHIVE_WARN;  // the folder itself

        // A hard link's own type is that of what it links to (or none at all, as GNU tar writes them).
        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Refuse(name, "not a file or folder");
        }
        if ((archive_entry_perm(entry) & (S_ISUID | S_ISGID)) != 0) return Refuse(name, "set-id bits");

        // Where the entry lands, with the links on the way already followed: nothing written below passes one.
        Components place;
        if (!table_.Resolve(path, false, &place) || place.empty()) return Refuse(name, "leads out of the folder");

        if (hardlink != nullptr) {
            Components target;
            Components linked;
            if (!EntryComponents(hardlink, &target) || !table_.Resolve(target, true, &linked) || linked.empty()) {
                return Refuse(name, "hard link to a file outside the folder");
            }
            archive_entry_set_hardlink(entry, Absolute(linked).c_str());
        }
        const bool isLink = hardlink == nullptr && type == AE_IFLNK;
        std::string target;
        if (isLink) {
            const char* symlink = archive_entry_symlink(entry);
            target = symlink != nullptr ? symlink : "";
            if (target.empty() || target[0] == '/' || !table_.StaysInsideWith(place, target)) {
                return Refuse(name, "link leads out of the folder");
            }
        }
        // An entry in the place of a link replaces the link; it is never written through it.
        if (table_.IsLink(place)) {
            if (unlink(Absolute(place).c_str()) != 0) return Refuse(name, "cannot replace a link");
            table_.Remove(place);
        }
        if (isLink) table_.Add(place, target);

        archive_entry_set_pathname(entry, Absolute(place).c_str());
        if (archive_write_header(writer, entry) < ARCHIVE_WARN) return Fail(archive_error_string(writer));
        if (archive_entry_size(entry) > 0 && !CopyData(reader, writer)) return false;
        if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return Fail(archive_error_string(writer));
        return true;
    }

    bool CopyData(archive* reader, archive* writer) {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF) return true;
            if (status < ARCHIVE_WARN) return Fail(archive_error_string(reader));
            if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
                return Fail(archive_error_string(writer));
            }
        }
    }

    const std::string archivePath_;
    const std::string folder_;
    std::string* error_;
    LinkTable table_;
};

}  // namespace

bool ArchiveExtract(const std::string& archive, const std::string& folder, std::string* error) {
    return Extraction(archive, folder, error).Run();
}
