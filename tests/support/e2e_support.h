// Runs a built executable as a user would: in a fresh temporary directory,
// with TZ=UTC, standard output captured, the files it leaves read back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// A scratch directory removed again when the test ends.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "beacon-e2e-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    std::filesystem::path operator/(const std::string &name) const { return path / name; }
};

inline void write_file(const std::filesystem::path &p, const std::vector<uint8_t> &data) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct run_result {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Starts exe with args in dir, standard input from in_path, standard output
// and error into the files ".stdout" and ".stderr" of dir; setup runs in the
// child just before exec. Returns the pid.
inline pid_t spawn_in(
    const std::filesystem::path &dir, const std::string &exe, const std::vector<std::string> &args,
    const std::string &in_path = "/dev/null", const std::function<void()> &setup = [] {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        setenv("TZ", "UTC", 1);
        setup();
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs exe with args in dir, standard input from /dev/null, and waits for it.
inline run_result run_in(const std::filesystem::path &dir, const std::string &exe,
                         const std::vector<std::string> &args = {}) {
    pid_t pid = spawn_in(dir, exe, args);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(dir / ".stdout");
    r.err = read_file(dir / ".stderr");
    std::filesystem::remove(dir / ".stdout");
    std::filesystem::remove(dir / ".stderr");
    return r;
}

// The lines of a text, without their "\n".
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How often needle occurs in text.
inline int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

}  // namespace e2e
