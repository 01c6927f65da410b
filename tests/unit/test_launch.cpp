// LaunchAndWait on Linux, with the recording double as the child: how the
// command line becomes the child's arguments (never through a shell), where
// a bare name is looked for, what the child inherits, and the wait.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launch.h"
#include "paths.h"
#include "registry_fixture.h"

static const std::string kDoubles = LUMIVANE_DOUBLES_DIR;

class LaunchTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        log = dir + "/child.log";
        setenv("LUMIVANE_DOUBLE_LOG", log.c_str(), 1);
        setenv("LUMIVANE_DOUBLE_SLEEP_MS", "200", 1);
        const char *path = getenv("PATH");
        saved_path = path ? path : "";
        saved_cwd = std::filesystem::current_path().string();
    }
    void TearDown() override
    {
        unsetenv("LUMIVANE_DOUBLE_LOG");
        setenv("PATH", saved_path.c_str(), 1);
        std::filesystem::current_path(saved_cwd);
        StoreTest::TearDown();
    }

    // Runs the command line; returns what reached standard output.
    std::string Launch(const std::string &command_line)
    {
        char buf[kPathSize] = {0};
        EXPECT_LT(command_line.size(), sizeof buf);
        memcpy(buf, command_line.data(), command_line.size());
        testing::internal::CaptureStdout();
        LaunchAndWait(buf);
        return testing::internal::GetCapturedStdout();
    }

    // The items of the child's log with the given tag, in order.
    std::vector<std::string> Logged(const std::string &tag)
    {
        std::vector<std::string> items;
        std::istringstream in(ReadText(log));
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
                std::string item = line.substr(tag.size() + 1);
                if (tag == "arg")
                    item = item.substr(item.find(' ') + 1);
                items.push_back(item);
            }
        }
        return items;
    }

    std::string log, saved_path, saved_cwd;
};

TEST_F(LaunchTest, SplitsTheCommandLineAsAWindowsProgramWouldAndNeverThroughAShell)
{
    const std::string program = kDoubles + "/explorer";
    struct Case {
        std::string rest;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", {}},
        {" a b", {"a", "b"}},
        {"   a \t b  ", {"a", "b"}},
        {" \"a b\" c", {"a b", "c"}},
        {" a\\b\\\\c", {"a\\b\\\\c"}},         // backslashes are ordinary...
        {" a\\\"b", {"a\"b"}},                  // ...except before a quote
        {" \"a\\\\\" b", {"a\\", "b"}},
        {" \"a\"\"b\"", {"a\"b"}},
        {" x;echo hi|cat>y $HOME `id` *", {"x;echo", "hi|cat>y", "$HOME", "`id`", "*"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        std::filesystem::remove(log);
        Launch(program + c.rest);
        std::vector<std::string> want = {program};
        want.insert(want.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(want, Logged("arg"));
    }
    // a quoted program name
    std::filesystem::remove(log);
    Launch("\"" + program + "\" a");
    EXPECT_EQ((std::vector<std::string>{program, "a"}), Logged("arg"));
}

TEST_F(LaunchTest, TheChildSharesOutputDirectoryAndEnvironmentAndIsWaitedFor)
{
    std::filesystem::current_path(dir);
    char buf[kPathSize] = {0};
    snprintf(buf, sizeof buf, "%s/explorer page", kDoubles.c_str());
    testing::internal::CaptureStdout();
    printf("before\n");  // still buffered when the child starts
    LaunchAndWait(buf);
    printf("after\n");
    EXPECT_EQ("before\n[explorer started]\n[explorer ended]\nafter\n",
              testing::internal::GetCapturedStdout());
    // the log's name came through the environment; "end" is written after
    // the child's sleep, so it is there only if the call waited
    EXPECT_EQ(std::vector<std::string>{dir}, Logged("cwd"));
    EXPECT_EQ(std::vector<std::string>{"explorer"}, Logged("end"));
}

TEST_F(LaunchTest, FindsABareNameInPathButNotInTheCurrentDirectory)
{
    std::string on_path = dir + "/on-path";
    std::string here = dir + "/here";
    std::filesystem::create_directories(on_path);
    std::filesystem::create_directories(here);
    std::filesystem::copy_file(kDoubles + "/Installer.exe", here + "/Installer.exe");
    std::filesystem::current_path(here);

    setenv("PATH", on_path.c_str(), 1);
    EXPECT_EQ("", Launch("Installer.exe"));
    EXPECT_FALSE(Exists(log)) << "ran the program in the current directory";

    std::filesystem::copy_file(kDoubles + "/Installer.exe", on_path + "/Installer.exe");
    EXPECT_EQ("[Installer.exe started]\n[Installer.exe ended]\n", Launch("Installer.exe"));
    EXPECT_EQ(std::vector<std::string>{"Installer.exe"}, Logged("arg"));
}

TEST_F(LaunchTest, AProgramThatCannotBeFoundReturnsAtOnceSayingNothing)
{
    setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ("", Launch("no-such-program a b"));
    EXPECT_EQ("", Launch(dir + "/missing/Installer.exe"));
    EXPECT_FALSE(Exists(log));
}

TEST_F(LaunchTest, WithoutExplorerTheDesktopsOpenerGetsTheWholeRestAsOneArgument)
{
    std::string opener = dir + "/opener";
    std::filesystem::create_directories(opener);
    std::filesystem::copy_file(kDoubles + "/xdg-open", opener + "/xdg-open");
    setenv("PATH", opener.c_str(), 1);
    Launch("explorer /srv/Lumivane Suite/docs/Lumivaneframe.html");
    EXPECT_EQ((std::vector<std::string>{"xdg-open", "/srv/Lumivane Suite/docs/Lumivaneframe.html"}),
              Logged("arg"));
    EXPECT_EQ(std::vector<std::string>{"xdg-open"}, Logged("end"));
}
