// The sample archive: which archives are taken, and that unpacking writes only the set's eleven
// files into the folder -- never through a link, never outside, never half.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "settings/samplesongs.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using bvtest::TarMember;

namespace {

// Builds one member for each name in kSampleSetNames. The contents include the name, so reading a
// file back shows whether the right data landed under it; the prefix goes only into the member's
// name.
std::vector<TarMember> wholeSet(const std::string& prefix = "", size_t padding = 0)
{
    std::vector<TarMember> m;
    for (const char* n : kSampleSetNames) m.push_back({TarMember::file, prefix + n, std::string("data of ") + n + std::string(padding, '.'), ""});
    return m;
}

// Works on its own copy and puts the extra member last. The unwanted member then follows a valid
// set, so a check that stopped once the set was complete would accept the archive.
std::vector<TarMember> with(std::vector<TarMember> m, const TarMember& extra)
{
    m.push_back(extra);
    return m;
}

void writeBytes(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SampleArchive, WhichArchivesAreTaken)
{
    std::string whole = bvtest::tarBytes(wholeSet());
    // With 3000 padding bytes behind a 512-byte tar header, the first member runs well past offset
    // 2000. The cut made there falls inside its data, not between two members.
    std::string large = bvtest::tarBytes(wholeSet("", 3000));
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"the eleven files", whole, true},
        {"written ./name, with the folder itself", bvtest::tarBytes(with(wholeSet("./"), {TarMember::folder, "./", "", ""})), true},
        {"an absolute name", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "/tmp/evil", "x", ""})), false},
        {"going up", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "../1.mp3", "x", ""})), false},
        {"going up behind ./", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "./../evil", "x", ""})), false},
        {"a sub-folder's file", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "sub/1.mp3", "x", ""})), false},
        {"another name", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "run.sh", "x", ""})), false},
        {"a symbolic link", bvtest::tarBytes({{TarMember::symlink, "1.mp3", "", "/etc/passwd"}}), false},
        {"a hard link", bvtest::tarBytes(with(wholeSet(), {TarMember::hardlink, "5.mp3", "", "1.mp3"})), false},
        {"a device", bvtest::tarBytes({{TarMember::fifo, "2.mp3", "", ""}}), false},
        {"a folder of a file's name", bvtest::tarBytes({{TarMember::folder, "3.mp3", "", ""}}), false},
        {"a name twice", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "1.mp3", "again", ""})), false},
        {"cut inside a member", large.substr(0, 2000), false},
        {"not an archive", std::string(5000, 'x'), false},
        {"empty", std::string(), false},
    };
    for (const Case& c : cases) {
        std::string why;
        // Comparing with 0 reduces the result to taken or refused, and the reason is printed if
        // the expectation fails. A refusal must also give a reason, as checked below.
        EXPECT_EQ(checkSampleArchive(c.bytes.data(), c.bytes.size(), &why) == 0, c.accepted) << c.name << ": " << why;
        if (!c.accepted) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
}

TEST(SampleArchive, UnpackingWritesTheElevenFilesAndNothingElse)
{
    bvtest::TempDir dir;
    fs::path folder = dir.path() / "Sample Songs";
    fs::create_directories(folder);
    // The members are named ./name, so the count and the read below also show that the prefix is
    // dropped and makes no extra folder.
    writeBytes(dir.path() / "archive.tar", bvtest::tarBytes(wholeSet("./")));
    std::string why;
    ASSERT_EQ(unpackSampleArchive((dir.path() / "archive.tar").string(), folder.string(), &why), 0) << why;
    EXPECT_TRUE(sampleSetComplete(folder.string()));
    int count = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        (void)e;
        // The loop needs only the number of entries; the cast above keeps the unused variable from
        // causing a warning.
        ++count;
    }
    EXPECT_EQ(count, kSampleSetFileCount) << "no temporary files are left";
    EXPECT_EQ(readText(folder / "brevolta.songs.samp"), "data of brevolta.songs.samp");
}

TEST(SampleArchive, ARefusedArchiveWritesNothingAndALinkInTheFolderIsReplacedNotFollowed)
{
    bvtest::TempDir dir;
    fs::path folder = dir.path() / "Sample Songs";
    fs::create_directories(folder);
    // Refused: a valid set followed by a member outside the folder. The set's files must not
    // appear either: the whole archive is checked before anything is written.
    writeBytes(dir.path() / "bad.tar", bvtest::tarBytes(with(wholeSet(), {TarMember::file, "../outside", "x", ""})));
    std::string why;
    // The result tells the causes apart: -1 for an archive that is refused, -2 below for a folder
    // that cannot take the files.
    EXPECT_EQ(unpackSampleArchive((dir.path() / "bad.tar").string(), folder.string(), &why), -1);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));

    // A link already in the folder under a set's name leads elsewhere: the file replaces the
    // link; what it pointed at is left alone.
    writeBytes(dir.path() / "precious", "keep me");
    // Opening 1.mp3 for writing in place would follow this link and overwrite precious, so the
    // unpacker has to replace the directory entry itself.
    fs::create_symlink(dir.path() / "precious", folder / "1.mp3");
    writeBytes(dir.path() / "good.tar", bvtest::tarBytes(wholeSet()));
    ASSERT_EQ(unpackSampleArchive((dir.path() / "good.tar").string(), folder.string(), &why), 0) << why;
    EXPECT_EQ(readText(dir.path() / "precious"), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder / "1.mp3"));
    EXPECT_EQ(readText(folder / "1.mp3"), "data of 1.mp3");

    // A folder that cannot be written to: nothing is left half-written.
    fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    // Root may write whatever the permission bits say, so the locked folder would not stop it and
    // the case is left out.
    if (geteuid() != 0) {
        // Read and execute without write allow the folder to be listed and entered, but no file
        // can be created in it.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(unpackSampleArchive((dir.path() / "good.tar").string(), locked.string(), &why), -2);
        // The permissions are given back so that the temporary folder can be removed normally
        // afterwards.
        fs::permissions(locked, fs::perms::owner_all);
    }
    // A missing target folder is reported like an unwritable one; the unpacker does not create it.
    EXPECT_EQ(unpackSampleArchive((dir.path() / "good.tar").string(), (dir.path() / "missing").string(), &why), -2);
}

}  // namespace
