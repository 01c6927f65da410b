/* ahead.cpp -- the rules for writing files ahead (see ahead.h). */
#include "ahead.h"

namespace {

/* Refused names this many times, and more often than given, end writing
 * ahead: a tree being extracted again over itself. */
const int kRefusedEnough = 16;

}  // namespace

bool AheadFiles::MayReserve(uint32_t size, bool may_name) const
{
    if (!wanted_ || stopped_ || given_up_.load(std::memory_order_relaxed))
        return false;
    return may_name || (size >= limits_.ahead_from && open_ < limits_.files_ahead);
}

bool AheadFiles::Reserve(uint32_t size, bool may_name)
{
    if (!MayReserve(size, may_name))
        return false;
    if (may_name)
        naming_++;
    else
        open_++;
    return true;
}

void AheadFiles::Written(PlatformAheadFile *file, bool failed, bool may_name, bool named)
{
    if (failed)
        stopped_ = true;
    if (may_name)
        naming_--;
    if (named) {
        written_ = true;
        named_++;
    } else if (file == nullptr) {
        if (!may_name)
            open_--;
    } else {
        written_ = true;
        if (may_name)
            open_++;
    }
}

void NamesGiven::Count(bool named, std::atomic<bool> *given_up)
{
    if (named) {
        given_++;
        return;
    }
    if (++refused_ >= kRefusedEnough && refused_ > given_)
        given_up->store(true, std::memory_order_relaxed);
}
