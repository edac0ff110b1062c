// The program's wait for a key, read from /proc (program_watch.h says what counts).
#include "program_watch.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace phonesim {

namespace {

constexpr const char kCondition[] = "key_ready";
// pthread_cond_t is 48 bytes in both C libraries the program is built against (x86-64
// and armhf glibc); the futex word a waiter sleeps on lies inside it.
constexpr uint64_t kConditionSize = 48;

bool read_at(int fd, uint64_t offset, void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Where the symbol lies relative to the file's first page as loaded (the mapping of
// file offset 0): its value less the virtual address of that first loaded page.
struct SymbolPlace {
    bool found = false;
    uint64_t offset = 0;
    std::string error;
};

template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
SymbolPlace find_symbol(int fd, const char* name) {
    SymbolPlace place;
    Ehdr eh;
    if (!read_at(fd, 0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr) ||
        eh.e_phentsize != sizeof(Phdr)) {
        place.error = "not an ELF file of this layout";
        return place;
    }
    bool have_base = false;
    uint64_t base = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (!read_at(fd, eh.e_phoff + uint64_t{i} * sizeof ph, &ph, sizeof ph)) break;
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            base = ph.p_vaddr;
            have_base = true;
            break;
        }
    }
    if (!have_base) {
        place.error = "no segment loaded from the file's start";
        return place;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    if (sections.empty() ||
        !read_at(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) {
        place.error = "no section table";
        return place;
    }
    for (const Shdr& sh : sections) {
        if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || sh.sh_link >= sections.size())
            continue;
        const Shdr& strings = sections[sh.sh_link];
        std::vector<char> names(strings.sh_size + 1, '\0');
        if (!read_at(fd, strings.sh_offset, names.data(), strings.sh_size)) continue;
        const uint64_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        std::vector<Sym> symbols(count);
        if (!read_at(fd, sh.sh_offset, symbols.data(), count * sizeof(Sym))) continue;
        for (const Sym& s : symbols) {
            if (s.st_name >= strings.sh_size || s.st_shndx == SHN_UNDEF) continue;
            if (strcmp(&names[s.st_name], name) != 0) continue;
            place.found = true;
            place.offset = s.st_value - base;
            return place;
        }
    }
    place.error = std::string("the program has no symbol ") + name;
    return place;
}

// Read once per program file (its identity and time), as every boot runs the same one.
SymbolPlace condition_in_file(const std::string& path, const struct stat& st) {
    static std::mutex mu;
    static std::map<std::string, std::pair<std::string, SymbolPlace>> cache;
    const std::string stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                              std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec);
    std::lock_guard<std::mutex> guard(mu);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.first == stamp) return it->second.second;
    SymbolPlace place;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char ident[EI_NIDENT] = {};
    if (fd < 0 || !read_at(fd, 0, ident, sizeof ident) || memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        ident[EI_DATA] != ELFDATA2LSB) {
        place.error = path + " is no little-endian ELF file";
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        place = find_symbol<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(fd, kCondition);
    } else {
        place = find_symbol<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(fd, kCondition);
    }
    if (fd >= 0) close(fd);
    cache[path] = {stamp, place};
    return place;
}

std::string read_small(const std::string& path, bool* ok = nullptr) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok) *ok = fd >= 0;
    if (fd < 0) return "";
    char buf[512];
    std::string out;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    close(fd);
    return out;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(
        read_small("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
}

std::string comm_of(pid_t pid) {
    std::string comm = read_small("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

void ProgramWatch::reset(pid_t sandbox, const std::string& program_file, pid_t phone_init) {
    std::lock_guard<std::mutex> guard(mu_);
    sandbox_ = sandbox;
    phone_init_ = phone_init;
    file_ = program_file;
    pid_ = -1;
    phone_pid_ = 0;
    condition_ = 0;
    why_.clear();
}

// bubblewrap runs the program as the child of its own first process in the phone's
// PID namespace, which is the child of the sandbox's process phone-sim started.
bool ProgramWatch::find_program_locked() {
    if (pid_ > 0) return true;
    if (sandbox_ <= 0) return false;
    std::vector<pid_t> inits = children_of(sandbox_);
    // Joining the phone's namespaces, the sandbox's first process is the phone's first
    // process's child: the newest such bubblewrap is this run's (an earlier run's is
    // gone before a restart starts the next).
    if (inits.empty() && phone_init_ > 0) {
        for (pid_t p : children_of(phone_init_))
            if (comm_of(p) == "bwrap") inits = {p};
    }
    for (pid_t init : inits) {
        for (pid_t child : children_of(init)) {
            if (comm_of(child) == "bwrap") continue;
            pid_ = child;
            std::istringstream status(read_small("/proc/" + std::to_string(child) + "/status"));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("NSpid:", 0) != 0) continue;
                std::istringstream ids(line.substr(6));
                for (long id; ids >> id;) phone_pid_ = static_cast<pid_t>(id);
            }
            return true;
        }
    }
    return false;
}

// The mapping of the program file's first page, found by the file's identity: under
// qemu-arm the emulator maps the guest program as the loader would, at the guest's
// address plus the emulator's base.
bool ProgramWatch::find_condition_locked() {
    if (condition_) return true;
    struct stat st;
    if (stat(file_.c_str(), &st) != 0) {
        why_ = "cannot read " + file_ + ": " + strerror(errno);
        return false;
    }
    const SymbolPlace place = condition_in_file(file_, st);
    if (!place.found) {
        why_ = place.error;
        return false;
    }
    std::istringstream maps(read_small("/proc/" + std::to_string(pid_) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        char perms[8];
        unsigned major = 0, minor = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset,
                   &major, &minor, &inode) != 7)
            continue;
        if (offset != 0 || inode != st.st_ino || major != major(st.st_dev) ||
            minor != minor(st.st_dev))
            continue;
        condition_ = start + place.offset;
        return true;
    }
    return false;
}

ProgramWatch::Waiting ProgramWatch::waiting_for_key() {
    std::lock_guard<std::mutex> guard(mu_);
    if (!why_.empty()) return Waiting::Unknown;
    if (!find_program_locked()) return Waiting::NotYet;
    if (!find_condition_locked()) return why_.empty() ? Waiting::NotYet : Waiting::Unknown;
    const std::string path =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
    bool opened = false;
    const std::string line = read_small(path, &opened);
    if (!opened) {
        if (errno == ENOENT || errno == ESRCH) return Waiting::No;  // the program has ended
        why_ = path + ": " + strerror(errno);
        return Waiting::Unknown;
    }
    // "NR ARG1 ..." for a thread asleep in a system call, "running" otherwise.
    long nr = -1;
    unsigned long long word = 0;
    if (sscanf(line.c_str(), "%ld %llx", &nr, &word) != 2 || nr != SYS_futex) return Waiting::No;
    return word >= condition_ && word < condition_ + kConditionSize ? Waiting::Yes : Waiting::No;
}

pid_t ProgramWatch::phone_pid() {
    std::lock_guard<std::mutex> guard(mu_);
    find_program_locked();
    return phone_pid_;
}

std::string ProgramWatch::why() {
    std::lock_guard<std::mutex> guard(mu_);
    return why_;
}

}  // namespace phonesim
