/*
 * Runs the built program in a forked test process and polls for its end from the parent, killing
 * and reaping it when the time is up.
 */
#include "cmdshell/velmor_exec_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

void ExecVelmor(const std::vector<std::string>& args, std::vector<std::string> env) {
    // These go behind the caller's entries, so a caller's own LSAN_OPTIONS stays ahead of the
    // inherited one.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<std::string> argv = {VELMOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer into argv and env, so neither may change from here to execve.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    // Unlike exit, _exit leaves the parent's copied stdio buffers unflushed and its atexit
    // handlers unrun.
    _exit(127);
}

bool WaitVelmor(pid_t pid, int seconds, int* code) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie remains; *code stays unset.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}
