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
#include "kdat_format.h"
#include "names_ahead.h"
#include "extract.h"
#include "main.h"
#include "platform.h"

namespace {

std::unique_ptr<Engine> engine;
PlatformReader *reader;
/* which entries a worker may name itself, and the folders they need */
std::unique_ptr<NamesAhead> names_ahead;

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
    /* on one processor no worker starts: nothing is held for them, the
     * names' scan included */
    if (engine || entry_count < 2 || PlatformProcessorCount() < 2)
        return;
    reader = PlatformOpenReader(archive_stream);
    if (reader == NULL)
        return;
    EngineJob job;
    job.reader = reader;
    job.archive_length = (uint64_t)archive_length;
    try {
        /* a name the writer refuses meets no other: the run stops there */
        std::vector<const char *> names((size_t)entry_count);
        for (int32_t i = 0; i < entry_count; i++)
            names[(size_t)i] = NameFault(Files[i].name, kNameSize, kNameWritten) == NULL ? Files[i].name : NULL;
        names_ahead.reset(new NamesAhead(names));
        job.entries.reserve((size_t)entry_count);
        for (int32_t i = 0; i < entry_count; i++) {
            job.entries.push_back(EngineEntry{Files[i].data_offset, Files[i].size, Files[i].packed_size, true});
            job.entries.back().may_name = names_ahead->MayName((size_t)i);
        }
        job.ahead_path = AheadPath;
        job.first_needing = [](size_t k, int level) { return names_ahead->FirstNeeding(k, level); };
        /* a file named ahead is taken back before a signal ends the run:
         * held from before the first worker starts */
        PlatformHoldStopSignals();
        engine = Engine::Start(std::move(job));
    } catch (...) {
        /* no memory for the lists: the writers do it all */
        engine.reset();
    }
    if (!engine)
        PlatformLetStopSignals();
    if (!engine) {
        names_ahead.reset();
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
    names_ahead.reset();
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
