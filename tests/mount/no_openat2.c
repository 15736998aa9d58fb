// Runs $QUOTA_WRAPPED with the arguments given, openat2 failing with ENOSYS
// as on a kernel before it: the daemon then resolves every path by its
// component walk.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437 // the same on every architecture; older headers lack it
#endif

int main(int argc, char **argv)
{
    (void)argc;
    const char *program = getenv("QUOTA_WRAPPED");
    if (program == NULL) {
        fputs("no_openat2: QUOTA_WRAPPED is not set\n", stderr);
        return 127;
    }
    // With NO_NAME_TO_HANDLE_AT set, name_to_handle_at fails the same way,
    // as on a kernel without CONFIG_FHANDLE: own-mount checks then read
    // /proc/self/fdinfo.
    const int no_handles = getenv("NO_NAME_TO_HANDLE_AT") != NULL;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, no_handles ? SYS_name_to_handle_at : SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("no_openat2: seccomp");
        return 127;
    }
    argv[0] = (char *)program;
    execv(program, argv);
    perror("no_openat2: exec");
    return 127;
}
