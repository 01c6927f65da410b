/* folders.cpp -- the tree of an archive's folders (see folders.h). */
#include "folders.h"

static std::vector<std::string> Levels(const std::string &name)
{
    std::vector<std::string> levels;
    std::string key = LevelsKey(name);
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        if (end > start)
            levels.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return levels;
}

std::string LeafName(const std::string &name)
{
    std::vector<std::string> levels = Levels(name);
    return levels.empty() ? name : levels.back();
}

uint64_t PackedBytes(const DirectoryEntry &entry)
{
    return entry.packed_size ? entry.packed_size : entry.size;
}

std::unique_ptr<ArchiveFolder> BuildFolders(const Archive &archive)
{
    auto top = std::make_unique<ArchiveFolder>();
    for (size_t i = 0; i < archive.entries.size(); i++) {
        const DirectoryEntry &e = archive.entries[i];
        std::vector<std::string> levels = Levels(EntryName(e));
        ArchiveFolder *at = top.get();
        at->size += e.size;
        at->packed += PackedBytes(e);
        for (size_t l = 0; l + 1 < levels.size(); l++) {
            ArchiveFolder *next = nullptr;
            std::string folded = FoldedCase(levels[l]);
            for (auto &f : at->folders)
                if (FoldedCase(f->name) == folded)
                    next = f.get();
            if (!next) {
                auto made = std::make_unique<ArchiveFolder>();
                made->name = levels[l];
                made->path = at->path.empty() ? levels[l] : at->path + "\\" + levels[l];
                next = made.get();
                at->folders.push_back(std::move(made));
            }
            at = next;
            at->size += e.size;
            at->packed += PackedBytes(e);
        }
        at->entries.push_back(i);
    }
    return top;
}
