// Whether the program waits for a key, seen from outside its process through /proc.
//
// The program waits for a key when its main thread sleeps on the key queue's condition
// (`key_ready`, in ui_wait_key): a menu and the verdict prompt get there only after they
// have drawn, flipped and emptied the queue, and the thread sleeps there only while the
// queue is empty. /proc/PID/task/PID/syscall names the futex a sleeping thread waits on;
// the condition's address comes from the program file's symbol table and where the file
// is mapped (/proc/PID/maps). Under qemu-arm the ARM program's main thread is the
// emulator's, and its wait is the emulator's futex on the same word, mapped where the
// emulator put the guest, so the one rule serves both builds.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <string>

namespace phonesim {

class ProgramWatch {
  public:
    enum class Waiting {
        No,       // the main thread runs, or sleeps on anything else
        Yes,      // it sleeps on the key queue's condition
        NotYet,   // the program's process, or its file's mapping, is not there yet
        Unknown,  // this machine cannot tell (see why())
    };

    // A new run: the sandbox's first process and the host file it runs as the program.
    // sandbox: the process phone-sim started; phone_init: the first process of the
    // phone's own PID namespace when the program's sandbox joined it (0: none), which
    // bubblewrap then makes the parent of the program's sandbox.
    void reset(pid_t sandbox, const std::string& program_file, pid_t phone_init = 0);
    Waiting waiting_for_key();
    // The program's process id in the phone's own PID namespace (0 until it is found).
    pid_t phone_pid();
    // Why the state is Unknown.
    std::string why();

  private:
    bool find_program_locked();
    bool find_condition_locked();

    std::mutex mu_;
    pid_t sandbox_ = -1;
    pid_t phone_init_ = 0;
    std::string file_;
    pid_t pid_ = -1;      // the program on the host
    pid_t phone_pid_ = 0;
    uint64_t condition_ = 0;  // where key_ready is in the program's address space
    std::string why_;
};

}  // namespace phonesim
