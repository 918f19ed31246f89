// The offline track processor.

#include "engine/processor.h"

#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "views/overview.h"

int initProcessor(SongProcessor* p, Song* song)
{
    clearDeck(p);
    p->importItem = p->presetImportItem;
    p->pcmBuf = static_cast<int16_t*>(myalloc(kPcmBufBytes));
    p->mp3Buf = static_cast<uint8_t*>(myalloc(kMp3BufBytes));
    initResampler(p);
    p->song = song;
    p->sampleBuf = static_cast<int16_t*>(myalloc(long(p->capacity > 0 ? p->capacity : 1) * 4));
    p->ovwBuf = nullptr;
    p->pos = p->prevPos = 0;
    if (openDeckFile(p) != 0) {
        finishProcessor(p, 1);
        return -1;
    }
    seekDeck(p, trackBeatOf(song, 0));
    if (p->makeOverview && startOverviewBuild(p) != 0) {
        finishProcessor(p, 1);
        return -1;
    }
    return 0;
}

// Resamples the source section by section so that every section plays at the track's tempo.
static int32_t processSections(SongProcessor* p, int32_t count)
{
    const Song* s = p->song;
    if (!p->resamplerReady) {
        // Prime the history first so that the read point is where the source is.
        if (resampleBlock(1.0, p, 0, p->sampleBuf, nullptr) != 0) {
            p->endStatus = kEndProcessorNoSource;
            return 0;
        }
    }
    int32_t cur = resamplerSourcePos(p);
    const TempoNode* sec = p->sections;
    for (const TempoNode* n = p->sections; n; n = n->next)
        if (n->sourceSample <= cur) sec = n;

    int32_t produced = 0;
    while (produced < count && sec) {
        int32_t want = count - produced;
        if (sec->next) {
            int64_t limit = int64_t(double(sec->next->sourceSample - cur) * sec->bpm / double(s->bpm));
            if (limit < want) want = int32_t(limit < 0 ? 0 : limit);
        }
        int written = 0;
        int ended = 0;
        if (want > 0)
            ended = resampleBlock(double(float(s->bpm / sec->bpm)), p, want, p->sampleBuf + 2 * produced, nullptr,
                                  &written);
        produced += written;
        if (ended) {
            p->endStatus = kEndProcessorNoSource;
            break;
        }
        cur = resamplerSourcePos(p);
        if (sec->next) sec = sec->next;
    }
    p->pos = cur;
    return produced;
}

int loopProcessSong(SongProcessor* p, int32_t* count)
{
    if (*count > p->capacity) *count = p->capacity;
    std::memset(p->sampleBuf, 0, size_t(p->capacity) * 4);
    p->prevPos = p->pos;

    if (!p->sections) {
        int32_t n = p->song->totalSamples - p->pos;
        if (*count < n) n = *count;
        int32_t got = n > 0 ? n : 0;
        if (n > 0) getMoreSamps(p, &got, p->sampleBuf);
        if (got < 1) {
            p->endStatus = kEndProcessorNoSamples;
            got = 0;
        } else {
            // Only what the source delivered counts: a block that meets the end of the track is
            // short, and pos is then the position after the track's last frame (the source's
            // endStatus says it ended).
            p->pos += got;
        }
        *count = got;
    } else {
        *count = processSections(p, *count);
    }

    if (p->ovwBuf) addOverviewFrames(p, p->sampleBuf, *count);
    return p->endStatus;
}

void finishProcessor(SongProcessor* p, int discard)
{
    finishOverviewBuild(p, !discard);
    closeDeckFile(p);
    std::free(p->sampleBuf);
    p->sampleBuf = nullptr;
    freeResampler(p);
    std::free(p->pcmBuf);
    std::free(p->mp3Buf);
    p->pcmBuf = nullptr;
    p->mp3Buf = nullptr;
}
