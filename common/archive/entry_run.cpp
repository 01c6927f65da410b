/* entry_run.cpp -- the chosen entries taken in order, the engine's workers
 * ahead (see entry_run.h). */
#include "entry_run.h"

#include <memory>
#include <new>

namespace {

/* Gives the engine back what the step left of prepared, once. */
void GiveBack(Engine *engine, Prepared *prepared)
{
    if (engine != nullptr)
        engine->Give(*prepared);
    *prepared = Prepared();
}

}  // namespace

void RunEntries(const FileSource &source, const Archive &archive, const std::vector<size_t> &chosen,
                const std::vector<bool> &prepare, const EntryRunSettings &settings, const EntryStep &step,
                const std::function<void(size_t k)> &done)
{
    EngineJob job;
    job.reader = source.Reader();
    job.archive_length = archive.length;
    for (size_t k = 0; k < chosen.size(); k++) {
        const DirectoryEntry &e = archive.entries[chosen[k]];
        job.entries.push_back(EngineEntry{e.data_offset, e.size, e.packed_size, k < prepare.size() && prepare[k]});
        job.entries.back().may_name = settings.names_ahead != nullptr && settings.names_ahead->MayName(k);
    }
    job.ahead_path = settings.ahead_path;
    job.on_prepared = settings.on_prepared;
    job.hand_over = settings.hand_over;
    const NamesAhead *names = settings.names_ahead;
    if (names != nullptr)
        job.first_needing = [names](size_t k, int level) { return names->FirstNeeding(k, level); };
    std::unique_ptr<Engine> engine;
    bool holding = false;
    if (settings.jobs != 1) {
        if (settings.before_workers)
            settings.before_workers();
        EngineLimits limits;
        limits.workers = settings.jobs;  /* 0: as the processors allow */
        if (settings.stored_from != 0)
            limits.stored_from = settings.stored_from;
        /* from before the first worker starts */
        holding = names != nullptr;
        if (holding)
            PlatformHoldStopSignals();
        engine = Engine::Start(std::move(job), limits);
        if (holding && !engine) {
            holding = false;
            PlatformLetStopSignals();
        }
    }
    /* the workers are stopped however this ends, a throw included, and
     * the signals held are given back */
    struct Stopper {
        std::unique_ptr<Engine> &engine;
        bool &holding;
        ~Stopper()
        {
            if (engine)
                engine->Stop();
            if (holding)
                PlatformLetStopSignals();
        }
    } stopper{engine, holding};

    for (size_t k = 0; k < chosen.size(); k++) {
        const DirectoryEntry &e = archive.entries[chosen[k]];
        if (settings.progress != nullptr) {
            settings.progress->Show();
            if (settings.progress->Stopped())
                break;  /* asked to end: no further entry is taken */
        }
        Prepared p = engine ? engine->Take(k) : Prepared();
        StepEnd end;
        try {
            end = step(k, &p, false);
        } catch (const std::bad_alloc &) {
            if (!engine || !engine->HoldsMemory()) {
                GiveBack(engine.get(), &p);
                throw;  /* as one core would meet it */
            }
            end = StepEnd::kShortOfMemory;
        }
        GiveBack(engine.get(), &p);
        if (engine && ((end == StepEnd::kShortOfFiles && engine->HoldsFiles()) ||
                       (end == StepEnd::kShortOfMemory && engine->HoldsMemory()))) {
            /* what the workers hold may be what the step lacked: it is
             * given back, and the step taken again alone */
            engine->Stop();
            Prepared none;
            step(k, &none, true);
        }
        if (settings.progress != nullptr)
            settings.progress->Add(1, settings.progress_bytes ? settings.progress_bytes(e) : RegionLength(e));
        if (done)
            done(k);
        if (holding && PlatformStopSignalNoted()) {
            if (engine)
                engine->Stop();  /* what was named after k is taken back */
            PlatformEndByStopSignal();
        }
    }
}
