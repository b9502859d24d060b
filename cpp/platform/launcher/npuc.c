/* The npuc command's program. As its first act it blocks SIGINT, SIGTERM and SIGHUP, but for
 * one it was started with ignored, which stays ignored throughout, and runs the package's
 * command line in the interpreter it was built for (`python -P -m npu_compiler ARGS`). The
 * blocked set survives exec, so a signal that comes while the interpreter starts and the
 * modules load waits: the package's first line puts the command's handlers in place and lets
 * the signals in, and the command ends as interrupted ("[ERROR] interrupted", status 1) with
 * its outputs as they were. A console script's interpreter would die of the signal itself in
 * its first 15 ms or so, before any line of the package had run. A signal before the first
 * instruction here ends the program by the signal itself, before it has touched anything.
 *
 * The package takes the signals in its first line only in the process this program starts:
 * NPUC_COMMAND holds this process's id (exec keeps it), and the package removes the variable
 * as it reads it, so that no program the compile runs inherits it, and a program of the
 * user's that imports the package keeps its own signal handling.
 *
 * The interpreter is the one of that name beside this program (a virtual environment's
 * bin/, where the installer puts both), else the one named at build time. `-P` keeps the
 * working directory off the module path, so that npuc run inside a source tree still
 * imports the installed package. */
/* C99 with the POSIX interfaces used here (readlink, setenv, sigprocmask, execv) */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef NPUC_PYTHON
#error "NPUC_PYTHON names the interpreter the package is installed for"
#endif

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The interpreter named NPUC_PYTHON's last part in this program's own directory, if there
 * is one that runs; else NPUC_PYTHON itself. */
static const char *interpreter(char *found, size_t size) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        char *slash = strrchr(self, '/');
        if (slash != NULL) {
            *slash = '\0';
            int written = snprintf(found, size, "%s/%s", self, base_name(NPUC_PYTHON));
            if (written > 0 && (size_t)written < size && access(found, X_OK) == 0)
                return found;
        }
    }
    return NPUC_PYTHON;
}

/* Blocks those of SIGINT, SIGTERM and SIGHUP the process was not started with ignored. One
 * it inherits ignored (nohup's SIGHUP, SIGINT under a shell's `&`) stays ignored, neither
 * blocked nor ever handled: the kernel drops it as it comes, here, through the exec (which
 * keeps an ignored disposition) and in the package, which installs no handler over it. */
static void hold_interrupting_signals(void) {
    static const int interrupting[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t held;
    sigemptyset(&held);
    for (size_t k = 0; k < sizeof interrupting / sizeof interrupting[0]; ++k) {
        struct sigaction inherited;
        if (sigaction(interrupting[k], NULL, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaddset(&held, interrupting[k]);
    }
    sigprocmask(SIG_BLOCK, &held, NULL);
}

int main(int argc, char **argv) {
    hold_interrupting_signals();

    char self[24];
    snprintf(self, sizeof self, "%ld", (long)getpid());
    if (setenv("NPUC_COMMAND", self, 1) != 0) {
        fputs("[ERROR] npuc: out of memory\n", stderr);
        return 1;
    }

    char found[PATH_MAX];
    const char *python = interpreter(found, sizeof found);
    char **args = calloc((size_t)argc + 4, sizeof *args);
    if (args == NULL) {
        fputs("[ERROR] npuc: out of memory\n", stderr);
        return 1;
    }
    /* the interpreter's own path first: Python finds its environment from it */
    static char hide_working_directory[] = "-P", module[] = "-m", package[] = "npu_compiler";
    args[0] = (char *)python;
    args[1] = hide_working_directory;
    args[2] = module;
    args[3] = package;
    for (int k = 1; k < argc; ++k)
        args[k + 3] = argv[k];
    args[argc + 3] = NULL;
    execv(python, args);
    fprintf(stderr, "[ERROR] npuc cannot run the Python interpreter %s: %s\n", python, strerror(errno));
    return 1;
}
