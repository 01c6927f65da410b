/* interrupt.cpp -- the files to remove when the process is interrupted
 * (platform.h: PlatformRemoveOnInterrupt, and PlatformCreateTempBeside,
 * which puts its new file in a slot), kept in a few slots that the
 * handler reads.  The handler may run at any moment -- inside a signal on
 * Linux, on a thread of its own on Windows -- so a slot's path is written
 * before its flag says it is there, and the flag is cleared before the path
 * is written again. */
#include "interrupt.h"

#include <string.h>

#include <atomic>

#include "platform.h"

namespace {

char paths[kInterruptSlots][4096];
std::atomic<int> set[kInterruptSlots];
std::atomic<bool> installed{false};

/* The note, in two buffers: one is written while the other, whole, may be
 * said (shown: which, -1 none).  Once the handler starts saying it, the
 * note is set no more, so the buffer being said is never written. */
char notes[2][kInterruptNoteSize];
std::atomic<int> shown{-1};
std::atomic<bool> frozen{false};

}  // namespace

void PlatformSetInterruptNote(const char *text)
{
    if (!installed.load()) {
        HoldInterrupts();
        if (!installed.exchange(true))
            InstallInterruptHandler();
        LetInterrupts();
    }
    if (frozen.load())
        return;
    if (text == NULL || *text == 0) {
        shown.store(-1);
        return;
    }
    int next = shown.load() == 0 ? 1 : 0;
    size_t n = strlen(text);
    if (n > kInterruptNoteSize - 2)
        n = kInterruptNoteSize - 2;
    memcpy(notes[next], text, n);
    notes[next][n] = '\n';
    notes[next][n + 1] = 0;
    shown.store(next);
}

void SayInterruptNote(void (*say)(const char *text, size_t n))
{
    frozen.store(true);
    int i = shown.load();
    if (i >= 0)
        say(notes[i], strlen(notes[i]));
}

void SetInterruptFile(int slot, const char *path)
{
    if (slot < 0 || slot >= kInterruptSlots)
        return;
    set[slot].store(0);
    if (path == NULL || strlen(path) >= sizeof paths[slot])
        return;
    if (!installed.exchange(true))
        InstallInterruptHandler();
    memcpy(paths[slot], path, strlen(path) + 1);
    set[slot].store(1);
}

void RemoveInterruptFiles(void (*remove)(const char *path))
{
    for (int i = 0; i < kInterruptSlots; i++)
        if (set[i].load())
            remove(paths[i]);
}

void PlatformRemoveOnInterrupt(int slot, const char *path)
{
    HoldInterrupts();
    SetInterruptFile(slot, path);
    LetInterrupts();
}

FILE *PlatformCreateTempBeside(const char *target, char *temp, size_t len, int slot)
{
    HoldInterrupts();
    FILE *stream = CreateTempBeside(target, temp, len);
    if (stream != NULL)
        SetInterruptFile(slot, temp);
    LetInterrupts();
    return stream;
}
