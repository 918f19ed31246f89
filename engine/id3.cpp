// ID3 tags of MP3 files: title, artist and album from ID3v2.2 / 2.3 frames or an ID3v1 tag at
// import, and writing an ID3v1 tag when the tags change.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lame/lame.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/source.h"
#include "library/song.h"
#include "platform/files.h"

static char* newText(const char* bytes, size_t n)
{
    char* s = static_cast<char*>(std::malloc(n + 1));
    if (!s) return nullptr;
    if (n) std::memcpy(s, bytes, n);
    s[n] = 0;
    return s;
}

static void replaceText(char*& field, const char* bytes, size_t n)
{
    char* s = newText(bytes, n);
    if (!s) return;
    std::free(field);
    field = s;
}

namespace {

// The tag reader's view of the file: bounded reads and skips at a tracked position.
struct TagFile {
    int fd = -1;
    int64_t size = 0;
    int64_t pos = 0;

    bool read(void* buf, size_t n)
    {
        if (pos < 0 || int64_t(n) > size - pos) return false;
        if (readFullyAt(fd, buf, n, off_t(pos)) != ssize_t(n)) return false;
        pos += int64_t(n);
        return true;
    }
    // A skip that would leave the file fails.
    bool skip(int64_t n)
    {
        if (n < 0 || n > size - pos) return false;
        pos += n;
        return true;
    }
};

}  // namespace

// The frames of an ID3v2 tag that start at the file position (after the 10-byte header).
static void readID3v2Frames(TagFile& f, int version, int64_t tagEnd, Song* song)
{
    const int headerSize = version >= 3 ? 10 : 6;
    while (f.pos < tagEnd) {
        uint8_t h[10];
        if (!f.read(h, size_t(headerSize))) return;
        int64_t size;
        uint8_t flags = 0;
        if (version >= 3) {
            size = int64_t(bigEndianWord(h + 4));
            flags = h[9];
        } else {
            size = int64_t(h[3]) << 16 | int64_t(h[4]) << 8 | h[5];
        }
        char* Song::*target = nullptr;
        const char* id = reinterpret_cast<const char*>(h);
        if (version >= 3) {
            if (!std::memcmp(id, "TIT2", 4)) target = &Song::title;
            else if (!std::memcmp(id, "TPE1", 4)) target = &Song::artist;
            else if (!std::memcmp(id, "TALB", 4)) target = &Song::album;
        } else {
            if (!std::memcmp(id, "TT2", 3)) target = &Song::title;
            else if (!std::memcmp(id, "TP1", 3)) target = &Song::artist;
            else if (!std::memcmp(id, "TAL", 3)) target = &Song::album;
        }
        bool readable = target && (version < 3 || (flags & 0xC0) == 0);
        if (!readable) {
            if (!f.skip(size)) return;
            continue;
        }
        // The frame must lie inside the file before it is read.
        if (size > f.size - f.pos) return;
        if (size == 0) continue;
        std::string body(size_t(size), '\0');
        if (!f.read(body.data(), body.size())) return;
        if (body[0] == 0) {
            // Latin-1 text up to its terminator; other encodings leave the field as it is.
            const char* text = body.data() + 1;
            size_t n = strnlen(text, body.size() - 1);
            replaceText(song->*target, text, n);
        }
    }
}

// A 30-byte ID3v1 field as text: its first 29 bytes, up to a terminator, without trailing space.
static void id3v1Field(const uint8_t* field, char*& out)
{
    size_t n = strnlen(reinterpret_cast<const char*>(field), 29);
    while (n > 0 && std::isspace(field[n - 1])) --n;
    replaceText(out, reinterpret_cast<const char*>(field), n);
}

int getID3TagFromPath(const std::string& path, Song* song)
{
    replaceText(song->title, "", 0);
    replaceText(song->artist, "", 0);
    replaceText(song->album, "", 0);

    TagFile f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return -1;
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        ::close(f.fd);
        return -1;
    }
    f.size = st.st_size;

    int result = -1;
    uint8_t head[10];
    bool v2 = f.read(head, sizeof head) && !std::memcmp(head, "ID3", 3) && head[3] < 4;
    if (v2) {
        result = 0;
        int64_t tagEnd = 10 + (int64_t(head[6] & 0x7F) << 21 | int64_t(head[7] & 0x7F) << 14 |
                               int64_t(head[8] & 0x7F) << 7 | int64_t(head[9] & 0x7F));
        int version = head[3];
        // A tag whose extended header runs past the file has no frames to read.
        bool ok = true;
        if (version == 3 && (head[5] & 0x40)) ok = f.skip(10);
        if (ok) readID3v2Frames(f, version, tagEnd, song);
    } else if (f.size >= 128) {
        uint8_t tag[128];
        f.pos = f.size - 128;
        if (f.read(tag, sizeof tag) && !std::memcmp(tag, "TAG", 3)) {
            id3v1Field(tag + 3, song->title);
            id3v1Field(tag + 33, song->artist);
            id3v1Field(tag + 63, song->album);
            result = 0;
        }
    }
    ::close(f.fd);
    return result;
}

int getID3TagFromFSS(const FileSpec& fileSpec, Song* song)
{
    std::string path;
    if (specToPath(fileSpec, path) != 0) {
        replaceText(song->title, "", 0);
        replaceText(song->artist, "", 0);
        replaceText(song->album, "", 0);
        return -1;
    }
    return getID3TagFromPath(path, song);
}

// At most 30 characters of a text (null is empty).
static std::string tagText(const char* s)
{
    if (!s) return {};
    return std::string(s, strnlen(s, 30));
}

int writeID3v1TagToPath(const std::string& path, const char* title, const char* artist, const char* album,
                        int genre, int trackNum)
{
    unsigned char tag[128];
    size_t n;
    {
        lame_t gf = lame_init();
        if (!gf) return -1;
        id3tag_init(gf);
        id3tag_v1_only(gf);
        std::string t = tagText(title), a = tagText(artist), b = tagText(album);
        id3tag_set_title(gf, t.c_str());
        id3tag_set_artist(gf, a.c_str());
        id3tag_set_album(gf, b.c_str());
        id3tag_set_genre(gf, std::to_string(genre).c_str());
        if (trackNum > 0 && trackNum <= 255) id3tag_set_track(gf, std::to_string(trackNum).c_str());
        n = lame_get_id3v1_tag(gf, tag, sizeof tag);
        lame_close(gf);
    }
    if (n != sizeof tag) return -1;
    // Genre numbers LAME does not know are still written as the byte asked for.
    tag[127] = uint8_t(genre);

    std::vector<uint8_t> data;
    if (readWholeFile(path, data) != 0) return -1;
    if (data.size() >= 128 && !std::memcmp(data.data() + data.size() - 128, "TAG", 3))
        data.resize(data.size() - 128);
    data.insert(data.end(), tag, tag + sizeof tag);
    uint32_t type = 0, creator = 0;
    getTypeCreator(path, type, creator);
    return replaceFileAtomically(path, data, type, creator) == 0 ? 0 : -1;
}

int writeID3v1Tag(const FileSpec& fileSpec, const char* title, const char* artist, const char* album, int genre,
                  int trackNum)
{
    std::string path;
    if (specToPath(fileSpec, path) != 0) return -1;
    return writeID3v1TagToPath(path, title, artist, album, genre, trackNum);
}

int currentID3v1Genre(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 255;
    unsigned char tag[128];
    struct stat st;
    bool found = fstat(fd, &st) == 0 && st.st_size >= 128 && readFullyAt(fd, tag, sizeof tag, st.st_size - 128) == 128 &&
                 std::memcmp(tag, "TAG", 3) == 0;
    close(fd);
    return found ? tag[127] : 255;
}
