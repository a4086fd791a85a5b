// SPDX-License-Identifier: BSD-2-Clause
// Runs the built zeph program with arguments, standard input and extra
// environment; collects its exit code and both output streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeph::test {

struct Ran {
    int code = -1;  // exit code, or 128 + signal
    std::string out, err;
};

struct RunOptions {
    std::string input;
    std::vector<std::string> env;  // NAME=value
    long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes, -1 for none
    std::string cwd;
    std::string stdoutFile;  // standard output goes there instead of being collected
};

// The command that starts the program under test: the built zeph, or
// another build behind a runner ({"/usr/bin/wine", ".../zeph.exe"}), which
// the CLI table (table_test.cpp) puts here.
inline std::vector<std::string>& ProgramCommand()
{
    static std::vector<std::string> command = {ZEPH_CLI};
    return command;
}

// In a forked child: becomes the zeph program with `args`.
[[noreturn]] inline void ExecProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& word : ProgramCommand()) argv.push_back(word.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

inline Ran RunProgram(const std::vector<std::string>& args, const RunOptions& options = {})
{
    // A program that stops reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!options.stdoutFile.empty()) {
            const int fd = open(options.stdoutFile.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
        if (options.fileSizeLimit >= 0) {
            const rlimit lim{static_cast<rlim_t>(options.fileSizeLimit),
                             static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        ExecProgram(args);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    Ran r;
    size_t written = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, inFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents != 0) {
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                } else {
                    (i == 0 ? outOpen : errOpen) = false;
                    close(fds[i].fd);
                }
            }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) written = options.input.size();  // the program stopped reading
            if (written == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        // Stop polling closed descriptors.
        if (!outOpen) out[0] = -1;
        if (!errOpen) err[0] = -1;
    }
    if (inFd >= 0) close(inFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a terminal shows while zeph runs on it, after `typed` is typed at
// each of its prompts (if `prompt` is expected: the key, and encode's "the
// same again"), and its exit code.
inline Ran OnTerminalTyping(const std::vector<std::string>& args, const std::string& typed, bool prompt)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) ExecProgram(args);
    Ran r;
    char buf[4096];
    size_t answered = 0;  // where the next prompt is looked for
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        r.err.append(buf, static_cast<size_t>(n));
        for (const char* asked : {"digits): ", "again: "}) {
            const size_t at = r.err.find(asked, answered);
            if (!prompt || at == std::string::npos) continue;
            answered = at + std::strlen(asked);
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace zeph::test
