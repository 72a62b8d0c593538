// A machine of its own for one end-to-end test.
#include "machine_session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef TARNVALE_EXE
#error "TARNVALE_EXE must name the front-end executable"
#endif
#ifndef TARNVALE_MACHINE_EXE
#error "TARNVALE_MACHINE_EXE must name the machine executable"
#endif

namespace {

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The machine sets TARNVALE_MACHINE: this process's own calls (in-process
// checks) reach the same machine.
MachineSession::MachineSession()
    : machine_(TARNVALE_MACHINE_EXE, TestMachine::Options{.makeRoot = false}), work_(machine_.File("work"))
{
    // Tarnvale() changes into this directory before it starts the program, so it has to exist
    // first.
    std::filesystem::create_directories(work_);
}

MachineSession::~MachineSession() = default;

CommandResult MachineSession::Admin(const std::string& arguments)
{
    return machine_.Admin(arguments);
}

// Runs the front-end through the shell and collects its exit status, both output streams and its
// recorded boxes from files. Each argument is quoted, but prefix goes in as it is, so it can be a
// command with its own options; it stands after the variable assignments and so has to pass the
// environment on to the program.
TarnvaleRun MachineSession::Tarnvale(const std::vector<std::string>& args, const std::string& prefix)
{
    std::string boxes = machine_.File("boxes.txt");
    std::string out = machine_.File("out.txt");
    std::string err = machine_.File("err.txt");
    // Boxes left by an earlier run in this session would otherwise be reported again; a missing
    // file is no error here.
    std::filesystem::remove(boxes);
    // Created here, writable by whoever the prefix runs the program as.
    std::ofstream{boxes};
    // Comes to read and write for everyone (0666), set explicitly because the umask may have
    // removed bits when the file was created.
    std::filesystem::permissions(boxes, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                            ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
    std::string command = "cd " + Quote(work_) + " && TARNVALE_MACHINE=" + Quote(Root()) +
                          " TARNVALE_MESSAGEBOX=" + Quote("record:" + boxes) + " " + prefix + " " +
                          Quote(TARNVALE_EXE);
    for (const std::string& a : args)
        command += " " + Quote(a);
    // Standard output and error go to separate files so they can be told apart, and the empty
    // input gives a program that reads it end of file instead of a wait.
    command += " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
    TarnvaleRun run;
    run.status = RunShell("(" + command + ")").status;
    run.out = ReadWhole(out);
    run.err = ReadWhole(err);
    run.boxes = ParseBoxes(ReadWhole(boxes));
    return run;
}

// The command's status isn't looked at: when the read fails, the caller gets whatever bytes were
// written, so a result shorter than length is the sign of failure.
std::vector<std::uint8_t> MachineSession::ReadVolume(char letter, std::uint64_t offset, std::size_t length)
{
    std::string out = machine_.File("volume.bin");
    std::string l(1, letter);
    RunShell("TARNVALE_MACHINE=" + Quote(Root()) + " " + Quote(machine_.Exe()) + " read " + l + ": " +
             std::to_string(offset) + " " + std::to_string(length) + " >" + Quote(out));
    std::string bytes = ReadWhole(out);
    std::filesystem::remove(out);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Returns the newest definition of the letter, or an empty string when the letter isn't listed or
// its line has no definitions. The letter is compared case-sensitively.
std::string MachineSession::DefinitionOf(char letter)
{
    std::istringstream lines(Admin("drives").output);
    std::string line;
    std::string prefix = std::string(1, letter) + ":\t";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        // letter, type, then the definitions newest first
        std::size_t type = line.find('\t');
        std::size_t def = line.find('\t', type + 1);
        if (def == std::string::npos)
            return "";
        std::size_t end = line.find('\t', def + 1);
        // For "D:", "fs", "A", "B" joined by tabs, type is 2, def is 5 and end is 7, so one
        // character from 6 is taken: "A". With a single definition there is no further tab and the
        // rest of the line is used.
        return line.substr(def + 1, end == std::string::npos ? std::string::npos : end - def - 1);
    }
    return "";
}

bool MachineSession::AddFileVolume(char letter, const std::string& path, const std::string& type)
{
    // Only path is quoted; type reaches the command line unchanged, so it must be a plain word.
    return Admin("add-volume " + std::string(1, letter) + ": --type " + type + " --file " + Quote(path)).status == 0;
}

std::vector<std::string> MachineSession::ParseBoxes(const std::string& recording)
{
    // One box per line: buttons TAB title TAB text TAB answer, with "\\",
    // "\t", "\r", "\n" escaped. The front-end's boxes are OK boxes without
    // a caption; any other kind shows as "[buttons|title] text".
    auto unescape = [](const std::string& t) {
        std::string out;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // A lone backslash at the end of the text has nothing to escape and is kept as it is.
            if (t[i] == '\\' && i + 1 < t.size()) {
                char c = t[++i];
                // Any other escaped character stands for itself, which is how a doubled backslash
                // becomes one.
                out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
            } else {
                out += t[i];
            }
        }
        return out;
    };
    std::vector<std::string> boxes;
    std::istringstream lines(recording);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (;;) {
            std::size_t tab = line.find('\t', at);
            // Splitting comes before unescaping, so an escaped tab inside a text can't end its
            // field. Empty fields are kept: an OK box without a title still has its text in
            // fields[2].
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        // The answer isn't needed, so three fields are enough. A shorter line is kept with a mark,
        // so the result still has one entry per recorded line.
        if (fields.size() < 3) {
            boxes.push_back("[unreadable] " + line);
            continue;
        }
        std::string text = unescape(fields[2]);
        // Buttons "YESNO", title "Disk" and text "Go on?" become "[YESNO|Disk] Go on?", so a test
        // expecting a plain box text won't match it.
        if (fields[0] != "OK" || !fields[1].empty())
            text = "[" + fields[0] + "|" + unescape(fields[1]) + "] " + text;
        boxes.push_back(text);
    }
    return boxes;
}
