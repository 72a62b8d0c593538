// Running a program by its argument vector.
#include "run_tool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs by argument vector, without a shell, and collects or steers them through pipes.
// Command prepares the path, arguments and environment before fork; the child then only redirects
// descriptors and calls Exec. RunTool runs a program to its end, BlockedTool lets one stall on
// output that nobody reads, and HeldTool keeps input and output open for a dialog. The pipes are
// close-on-exec, so a program keeps only the ends that dup2 put on its standard descriptors.
extern char** environ;

namespace {

// Everything the child needs is made before fork: the test process has
// FUSE threads, and between fork and exec only async-signal-safe calls are
// allowed.
struct Command {
    Command(const std::vector<std::string>& argv, const ToolEnvironment& extra)
    {
        std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        path += ":/usr/sbin:/sbin";
        // A name without a slash is looked up along the path, and the first executable match wins.
        // Without a match `program` stays empty and Exec ends the child with 127.
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            size_t start = 0;
            while (start < path.size()) {
                size_t end = path.find(':', start);
                if (end == std::string::npos)
                    end = path.size();
                std::string candidate = path.substr(start, end - start) + "/" + argv[0];
                if (access(candidate.c_str(), X_OK) == 0) {
                    program = candidate;
                    break;
                }
                start = end + 1;
            }
        } else if (!argv.empty()) {
            program = argv[0];
        }
        args = argv;
        // Tells which inherited entries to drop because they are set anew below, so that no name
        // appears twice. The "=" in the comparison keeps HOME from matching HOMEPAGE=.
        auto replaced = [&](const std::string& entry) {
            if (entry.rfind("PATH=", 0) == 0 || entry.rfind("MTOOLS_SKIP_CHECK=", 0) == 0)
                return true;
            for (const auto& [name, value] : extra) {
                if (entry.rfind(name + "=", 0) == 0)
                    return true;
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (!replaced(entry))
                env.push_back(entry);
        }
        env.push_back("PATH=" + path);
        env.push_back("MTOOLS_SKIP_CHECK=1");
        for (const auto& [name, value] : extra) {
            // The two values set above win over the caller's.
            if (name != "PATH" && name != "MTOOLS_SKIP_CHECK")
                env.push_back(name + "=" + value);
        }
        // These pointers lead into the strings of args and env, so they are taken only once both
        // vectors are complete. For the same reason a copied Command would still point into the
        // original.
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void Exec() const
    {
        if (!program.empty())
            execve(program.c_str(), argp.data(), envp.data());
        // _exit skips the exit handlers and stdio flushing that belong to the parent's copy of the
        // process.
        _exit(127);
    }
    std::string program;
    std::vector<std::string> args, env;
    std::vector<char*> argp, envp;
};

// The raw wait status, -1 when there is none.
int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int Wait(pid_t pid)
{
    int status = WaitStatus(pid);
    // A program ended by a signal gives -1 here, whereas HeldTool::Wait reports the signal.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is there within 60 s (a hang guard): the bytes, or "" at the
// end of the output, on an error or when the guard ran out.
std::string ReadSome(int fd, size_t most)
{
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The guard starts afresh with every poll, so it limits each silence and not the whole
        // run.
        int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return "";
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, most));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input, const ToolEnvironment& env)
{
    ToolResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    Command command(argv, env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        command.Exec();
    }
    // The parent must drop its copies of the child's ends; while it held a write end, the reads
    // below would never see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Inputs here are small scripts; a pipe takes them whole.
    signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a program that ended without reading makes this write fail instead of
    // killing the test process.
    if (!input.empty())
        (void)!write(in[1], input.data(), input.size());
    // Closing the input gives the program its end of file.
    close(in[1]);
    // Both outputs are watched together, because a program blocked on one full pipe would never
    // finish the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so a finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    result.exitCode = Wait(pid);
    return result;
}

BlockedTool::BlockedTool(const std::vector<std::string>& argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    Command command(argv, {});
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        command.Exec();
    }
    close(out[1]);
    out_ = out[0];
}

BlockedTool::~BlockedTool()
{
    // Finish sets pid_ to -1 after reaping, so a number the system may have reused is not signaled
    // here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        (void)Wait(pid_);
    }
    if (out_ >= 0)
        close(out_);
}

std::string BlockedTool::FirstOutput(size_t bytes)
{
    std::string got;
    char buffer[4096];
    while (got.size() < bytes) {
        // Never asks for more than is still wanted, so the rest stays in the pipe. For 5000 bytes
        // the first read asks for 4096, and after a full one the next asks for 904.
        ssize_t n = read(out_, buffer, std::min(sizeof buffer, bytes - got.size()));
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return got;
}

int BlockedTool::Finish()
{
    char buffer[65536];
    // Empties the pipe so that the stalled program can go on writing and end; only then is it
    // waited for.
    while (true) {
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    int code = Wait(pid_);
    pid_ = -1;
    return code;
}

HeldTool::HeldTool(const std::vector<std::string>& argv, const ToolEnvironment& env)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    Command command(argv, env);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        command.Exec();
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // After a failed fork both ends are dropped, so reads return nothing and writes do nothing.
    if (pid_ < 0) {
        CloseInput();
        close(out_);
        out_ = -1;
    }
}

HeldTool::~HeldTool()
{
    // Killed first, because Wait has no time limit.
    Kill(SIGKILL);
    (void)Wait();
}

std::string HeldTool::ReadLine()
{
    std::string line;
    while (out_ >= 0) {
        // Read one byte at a time so that nothing after the newline is taken from later reads. An
        // empty line and the end of the output both return "".
        std::string c = ReadSome(out_, 1);
        if (c.empty() || c[0] == '\n')
            break;
        line += c;
    }
    return line;
}

std::string HeldTool::ReadRest()
{
    std::string all;
    while (out_ >= 0) {
        std::string part = ReadSome(out_, 4096);
        if (part.empty())
            break;
        all += part;
    }
    return all;
}

void HeldTool::Write(const std::string& text)
{
    // What a test sends is small: a pipe takes it whole.
    signal(SIGPIPE, SIG_IGN);
    if (in_ >= 0 && !text.empty())
        (void)!write(in_, text.data(), text.size());
}

void HeldTool::Kill(int signal)
{
    if (pid_ > 0)
        kill(pid_, signal);
}

void HeldTool::CloseInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

int HeldTool::Wait()
{
    // A program that reads until end of file can only finish once its input is closed.
    CloseInput();
    if (pid_ > 0) {
        int status = WaitStatus(pid_);
        // Marks the program as reaped, so another call returns the stored status and Kill does
        // nothing.
        pid_ = -1;
        // Signals follow the shell's convention: SIGKILL, number 9, gives 137.
        status_ = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Output not read by now is lost, so ReadRest belongs before Wait.
    if (out_ >= 0)
        close(out_);
    out_ = -1;
    return status_;
}
