/* prefetch.cpp -- the engine's run over unpacker's archive (see prefetch.h).
 *
 * The engine is given every entry of the directory in order, the archive
 * through a reader of its own (positioned reads from any thread), and the
 * rule for the path of a file written ahead: the one the writer would
 * open, for a name the writer would accept.
 */
#include "prefetch.h"

#include <string.h>

#include <memory>

#include "archive.h"
#include "extract.h"
#include "main.h"
#include "platform.h"

namespace {

std::unique_ptr<Engine> engine;
PlatformReader *reader;

/* Whether entry k's file may be written ahead, and its path: a name the
 * writer would refuse never is. */
bool AheadPath(size_t k, char *path, size_t size)
{
    const char *name = Files[k].name;
    if (size < kPathSize || NameFault(name, kNameSize, kNameWritten) != NULL || name[0] == 0 ||
        strlen(output_folder) + strlen(name) >= kPathSize)
        return false;
    ComposeOutputPath(path, name);
    return true;
}

}  // namespace

void StartPrefetch(void)
{
    if (engine || entry_count < 2)
        return;
    reader = PlatformOpenReader(archive_stream);
    if (reader == NULL)
        return;
    EngineJob job;
    job.reader = reader;
    job.archive_length = (uint64_t)archive_length;
    try {
        job.entries.reserve((size_t)entry_count);
        for (int32_t i = 0; i < entry_count; i++)
            job.entries.push_back(EngineEntry{Files[i].data_offset, Files[i].size, Files[i].packed_size, true});
        job.ahead_path = AheadPath;
        engine = Engine::Start(std::move(job));
    } catch (...) {
        /* no memory for the list: the writers do it all */
    }
    if (!engine) {
        PlatformCloseReader(reader);
        reader = NULL;
    }
}

void StopPrefetch(void)
{
    if (!engine)
        return;
    engine->Stop();
    engine.reset();
    PlatformCloseReader(reader);
    reader = NULL;
}

void TakeEntry(int32_t index, Prepared *p)
{
    *p = engine ? engine->Take((size_t)index) : Prepared();
}

void GiveEntry(Prepared *p)
{
    if (engine)
        engine->Give(*p);
    *p = Prepared();
}

int PrefetchHoldsMemory(void)
{
    return engine && engine->HoldsMemory();
}

int PrefetchHoldsFiles(void)
{
    return engine && engine->HoldsFiles();
}
