// The gateway's POSIX file helpers on a real file system: lexical path
// cleaning and confinement, directory creation and its error texts, full
// writes, and the staged file that appears only when committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "PosixFiles.hpp"

namespace fs = std::filesystem;
using namespace qweb;

namespace {

// Checks the helpers in two ways: tests on the plain suite compare the strings they return, while
// tests on this fixture let them act on a fresh directory under /tmp and read the result back
// through the standard library. SetUp makes that directory before each fixture test, and TearDown
// removes it with its contents. Steps inside a test build on one another, since a file left by one
// step is often the input of the next.
class PosixFilesOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // `dir_` must be set after the call to hold the real name.
        std::string pattern = "/tmp/quorin-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a file system error there instead of throwing, so
        // a failed clean-up does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // A file that cannot be opened reads as an empty string, so a match with non-empty text also
    // proves that the file exists.
    static std::string contentOf(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

}  // namespace

TEST(PosixFiles, CleanFilePathResolvesLexically) {
    // In "a/../../b" the first ".." cancels "a", and the second has nothing left to cancel, so it
    // stays in front: "../b". Below "/" such a ".." is dropped instead. A path that cancels out
    // completely becomes ".".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"a//b/./c/", "a/b/c"},
        {"/a/../..", "/"},
        {"a/../../b", "../b"},
        {"./..", ".."},
        {"/x/y/../z", "/x/z"},
        {"a/..", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.out) << c.in;
}

TEST(PosixFiles, JoinConfinedAcceptsOnlyNamesStrictlyInside) {
    // "../logs2/x" resolves to "/data/logs2/x", which begins with the text "/data/logs" but lies
    // outside it, so comparing bare prefixes would wrongly accept it. A name that resolves to the
    // directory itself is refused too, and a leading slash does not make a name absolute.
    struct Case {
        const char* dir;
        const char* name;
        std::optional<std::string> out;
    } cases[] = {
        {"/data/logs", "a.asc", "/data/logs/a.asc"},
        {"/data/logs/", "sub/../b.asc", "/data/logs/b.asc"},
        {"/data/logs", "../logs2/x", std::nullopt},
        {"/data/logs", "..", std::nullopt},
        {"/data/logs", ".", std::nullopt},
        {"/data/logs", "", std::nullopt},
        {"/data/logs", "/etc/passwd", "/data/logs/etc/passwd"},
        {"/", "etc", "/etc"},
        {"/", "..", std::nullopt},
        {"rel", "x/y", "rel/x/y"},
        {"", "x", "x"},
        {"", "../x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinConfined(c.dir, c.name), c.out) << c.dir << " + " << c.name;
}

TEST(PosixFiles, ParentOf) {
    EXPECT_EQ(parentOf("name"), ".");
    EXPECT_EQ(parentOf("/name"), "/");
    EXPECT_EQ(parentOf("/a/b/name"), "/a/b");
}

TEST(PosixFiles, OsErrorWritesTheReasonInLowerCase) {
    EXPECT_EQ(osError("open", "/x", ENOENT), "open /x: no such file or directory");
    // An empty path drops the space before it as well.
    EXPECT_EQ(osError("write", "", EIO), "write: input/output error");
}

TEST_F(PosixFilesOnDisk, MakeDirectoriesCreatesTheChainAndNamesWhatFailed) {
    std::string error;
    ASSERT_TRUE(makeDirectories(path("a/b/c"), error)) << error;
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_TRUE(makeDirectories(path("a/b"), error)) << "an existing directory is fine";

    std::ofstream(path("file")) << "x";
    EXPECT_FALSE(makeDirectories(path("file"), error));
    // A bare mkdir on an existing file fails with "file exists"; the helper has to report that the
    // thing in the way is not a directory.
    EXPECT_EQ(error, "mkdir " + path("file") + ": not a directory");
    // Below a file: the error names the file in the way.
    EXPECT_FALSE(makeDirectories(path("file/below"), error));
    EXPECT_EQ(error, "mkdir " + path("file") + ": not a directory");
}

TEST_F(PosixFilesOnDisk, WriteAllWritesEverythingOrReportsTheError) {
    int fd = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 3 << 20 is 3145728 bytes. write() may take fewer bytes than it is given, so the whole
    // content is compared afterwards.
    const std::string data(3 << 20, 'w');
    int err = 0;
    EXPECT_TRUE(writeAll(fd, data.data(), data.size(), err));
    ::close(fd);
    EXPECT_EQ(contentOf(path("out")), data);

    int readOnly = ::open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(writeAll(readOnly, data.data(), 1, err));
    EXPECT_EQ(err, EBADF);
    ::close(readOnly);
}

TEST_F(PosixFilesOnDisk, StagedFileAppearsOnlyWhenCommitted) {
    const std::string destination = path("image.bin");
    {
        // Leaves its scope without a commit, so the destructor has to clean up. The emptiness
        // check below covers the whole directory and would also catch a leftover under another
        // name.
        StagedFile dropped;
        ASSERT_TRUE(dropped.create(destination));
        int err = 0;
        ASSERT_TRUE(writeAll(dropped.fd(), "half", 4, err));
        EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << "a dropped staged file leaves nothing";

    // The temporary stream is closed at the end of this statement, so "old" is in the file before
    // the next step.
    std::ofstream(destination) << "old";
    StagedFile replacing;
    ASSERT_TRUE(replacing.create(destination));
    int err = 0;
    ASSERT_TRUE(writeAll(replacing.fd(), "new", 3, err));
    EXPECT_EQ(contentOf(destination), "old");
    ASSERT_TRUE(replacing.commit(false));
    EXPECT_EQ(contentOf(destination), "new");

    // The argument of commit decides what happens when the destination exists: false replaced it
    // above, true must refuse and keep the old content.
    StagedFile exclusive;
    ASSERT_TRUE(exclusive.create(destination));
    EXPECT_FALSE(exclusive.commit(true));
    // errno is read before contentOf, whose file calls could change it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contentOf(destination), "new");

    StagedFile fresh;
    ASSERT_TRUE(fresh.create(path("fresh.bin")));
    ASSERT_TRUE(writeAll(fresh.fd(), "first", 5, err));
    ASSERT_TRUE(fresh.commit(true));
    EXPECT_EQ(contentOf(path("fresh.bin")), "first");
}

TEST_F(PosixFilesOnDisk, StagedFileAdoptsAnUnnamedFileOfItsDirectory) {
    // O_TMPFILE takes a directory and makes a file without a name in it. File systems that lack
    // this make open fail, and the test is then skipped.
    UniqueFd unnamed(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (!unnamed) GTEST_SKIP() << "no unnamed files on this file system";
    int err = 0;
    ASSERT_TRUE(writeAll(unnamed.get(), "adopted", 7, err));
    StagedFile staged;
    // Ownership of the descriptor passes to `staged`, so `unnamed` must not be used after this
    // line.
    staged.adopt(path("adopted.bin"), std::move(unnamed));
    ASSERT_TRUE(staged.commit(true));
    EXPECT_EQ(contentOf(path("adopted.bin")), "adopted");
}

TEST_F(PosixFilesOnDisk, SyncDirectory) {
    EXPECT_TRUE(syncDirectory(dir_.string()));
    EXPECT_FALSE(syncDirectory(path("missing")));
    EXPECT_EQ(errno, ENOENT);
}
