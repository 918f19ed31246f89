// ID3 tags: ID3v2.2 / 2.3 frames, ID3v1, and writing an ID3v1 tag.

#include <gtest/gtest.h>

#include "engine/source.h"
#include "library/song.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// Builds small MP3 files from a shared half-second sine and hand-made tag bytes, writes them to a
// temporary directory, then checks the strings and result code the ID3 reader returns and the
// bytes the ID3v1 writer leaves on disk. Tags owns the three strings in its song and frees them
// when it goes out of scope, so each read gets a fresh one. The song starts zeroed, which keeps
// the frees valid for fields that were never filled.
struct Tags {
    Song song{};
    ~Tags()
    {
        std::free(song.title);
        std::free(song.artist);
        std::free(song.album);
    }
    int read(const std::filesystem::path& p) { return getID3TagFromPath(p.string(), &song); }
};

const std::vector<uint8_t>& audio()
{
    // Encoded once and kept, so the write test can compare a file's contents with the same bytes
    // it was made from.
    static const std::vector<uint8_t> a = encodeMp3(sineFrames(0.5), {});
    return a;
}

}  // namespace

TEST(Id3, readsTitleArtistAlbum)
{
    TempDir dir;
    const Id3Text t{"Night Drive", "The Artist", "First Album"};
    std::string thirty(30, 'x');
    // The thirtieth character differs from the others, and the v1 case expects exactly that one to
    // be missing: 29 x's come back.
    thirty[29] = 'Z';
    // A result of 0 means a tag was recognised, even when it yields no text, as with the oversized
    // one; -1 goes with three empty strings.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int result;
        Id3Text expected;
    } cases[] = {
        {"v2.2", concat({id3v22Tag(t), audio()}), 0, t},
        {"v2.3", concat({id3v23Tag(t), audio()}), 0, t},
        {"v2.3 extended header", concat({id3v23Tag(t, true), audio()}), 0, t},
        {"v2.3 UTF-16 title", concat({id3v23Tag(t, false, true), audio()}), 0, {"", t.artist, t.album}},
        {"v1", concat({audio(), id3v1Tag(t)}), 0, t},
        {"v1 with trailing spaces", concat({audio(), id3v1Tag({"Pad   ", "A  ", "B "})}), 0, {"Pad", "A", "B"}},
        {"v1 title of 30", concat({audio(), id3v1Tag({thirty, "", ""})}), 0, {thirty.substr(0, 29), "", ""}},
        {"v2 wins over v1", concat({id3v23Tag(t), audio(), id3v1Tag({"Other", "Other", "Other"})}), 0, t},
        {"no tag", audio(), -1, {"", "", ""}},
        {"tag size beyond the file", concat({std::vector<uint8_t>{'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F},
                                             std::vector<uint8_t>{'T', 'I', 'T', '2', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0}}),
         0, {"", "", ""}},
        {"v2.4 is not read", concat({std::vector<uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20}, std::vector<uint8_t>(20, 0), audio()}),
         -1, {"", "", ""}},
        {"empty file", {}, -1, {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "t.mp3";
        writeFile(path, c.file);
        Tags tags;
        // A stale title shows that the reader replaces it even when it returns -1. It must come
        // from the heap because Tags frees whatever the field holds.
        tags.song.title = strdup("old");
        EXPECT_EQ(tags.read(path), c.result);
        EXPECT_STREQ(tags.song.title, c.expected.title.c_str());
        EXPECT_STREQ(tags.song.artist, c.expected.artist.c_str());
        EXPECT_STREQ(tags.song.album, c.expected.album.c_str());
    }
    Tags missing;
    EXPECT_EQ(missing.read(dir.path() / "absent.mp3"), -1);
    // The title began as null, so a failed open must still leave an empty string here.
    EXPECT_STREQ(missing.song.title, "");
}

TEST(Id3, compressedOrEncryptedFramesAreSkipped)
{
    TempDir dir;
    auto tag = id3v23Tag({"Title", "Artist", "Album"});
    // The frames follow the 10-byte header: TCON (10 + 7 bytes), then TIT2 whose second flags
    // byte is at 17 + 9.
    ASSERT_EQ(std::string(tag.begin() + 27, tag.begin() + 31), "TIT2");
    // This is index 36, and 0x80 there is the ID3v2.3 compression flag. The artist must still be
    // read, so only the marked frame is dropped.
    tag[27 + 9] = 0x80;
    auto path = dir.path() / "t.mp3";
    writeFile(path, concat({tag, audio()}));
    Tags tags;
    EXPECT_EQ(tags.read(path), 0);
    EXPECT_STREQ(tags.song.title, "");
    EXPECT_STREQ(tags.song.artist, "Artist");
}

TEST(Id3, writesAnId3v1TagReplacingAnOldOne)
{
    TempDir dir;
    auto path = dir.path() / "t.mp3";
    writeFile(path, audio());
    std::string longTitle(40, 'L');
    ASSERT_EQ(writeID3v1TagToPath(path.string(), longTitle.c_str(), "Artist", nullptr, 12), 0);
    auto once = readFile(path);
    ASSERT_EQ(once.size(), audio().size() + 128);
    EXPECT_TRUE(std::equal(audio().begin(), audio().end(), once.begin()));
    const uint8_t* tag = once.data() + audio().size();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag), 3), "TAG");
    // A full 30-byte field has no terminator, hence the explicit length. Reading it back gives 29
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 3), 30), std::string(30, 'L'));
    EXPECT_EQ(tag[127], 12);
    Tags tags;
    EXPECT_EQ(tags.read(path), 0);
    EXPECT_STREQ(tags.song.title, std::string(29, 'L').c_str());
    EXPECT_STREQ(tags.song.artist, "Artist");
    EXPECT_STREQ(tags.song.album, "");

    ASSERT_EQ(writeID3v1TagToPath(path.string(), "New", "Other", "Album", 7), 0);
    auto twice = readFile(path);
    // An equal size means the second tag overwrote the first: audio plus 128 bytes, not 256.
    EXPECT_EQ(twice.size(), once.size());
    Tags again;
    EXPECT_EQ(again.read(path), 0);
    EXPECT_STREQ(again.song.title, "New");
    EXPECT_STREQ(again.song.album, "Album");
    EXPECT_EQ(twice.back(), 7);

    EXPECT_EQ(writeID3v1TagToPath((dir.path() / "absent.mp3").string(), "a", "b", "c", 0), -1);
    EXPECT_EQ(writeID3v1Tag(FileSpec{}, "a", "b", "c", 0), -1);
}
