#include "run_tool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_under_test.h"

extern char **environ;

namespace {

// Empty words are dropped: "a||b" gives a and b, and an empty list gives no words.
std::vector<std::string> split_list(const std::string &list) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            words.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The environment may point the same suite at another build of the tool, or start it
// under a checker: BOARDMAC_TEST_BINARY and BOARDMAC_TEST_RUNNER (words separated by |).
std::string from_environment(const char *name, const char *built_in) {
    // A variable that is set but empty still wins, so an empty BOARDMAC_TEST_RUNNER means no
    // runner.
    const char *value = std::getenv(name);
    return value != nullptr ? value : built_in;
}

} // namespace

const std::string &boardmac_path() {
    static const std::string path = from_environment("BOARDMAC_TEST_BINARY", BOARDMAC_BINARY);
    return path;
}

const std::string &boardmac_runner() {
    static const std::string runner = from_environment("BOARDMAC_TEST_RUNNER", BOARDMAC_EMULATOR);
    return runner;
}

std::vector<std::string> boardmac_command(const std::vector<std::string> &args) {
    std::vector<std::string> command = split_list(boardmac_runner());
    command.push_back(boardmac_path());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

tool_run run_captured(const std::vector<std::string> &command) {
    tool_run run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    // The pointers borrow from command, which outlives the spawn. posix_spawn does not search
    // PATH, so the first word must be a path.
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end open, read() would never report the end of the
    // output.
    close(pipe_fds[1]);
    if (err != 0) {
        close(pipe_fds[0]);
        ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(err);
        return run;
    }
    // Reading comes before waitpid: a child that has filled the pipe blocks until someone reads,
    // and would never exit.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    else
        ADD_FAILURE() << argv[0] << " ended by signal " << WTERMSIG(wstatus);
    return run;
}

tool_run run_on_image(const std::vector<std::string> &stand_in,
                      const std::vector<std::string> &args) {
    std::vector<std::string> command{ON_IMAGE_SCRIPT};
    command.insert(command.end(), stand_in.begin(), stand_in.end());
    std::vector<std::string> tool = boardmac_command(args);
    command.insert(command.end(), tool.begin(), tool.end());
    return run_captured(command);
}
