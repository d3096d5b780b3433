#!/usr/bin/env python3
"""Writes the symbol order that the kestrin-desktop link puts first: every function of the program that runs from
exec until the window has rested, so that this code sits together instead of being spread through the binary (the
kernel maps a touched page's neighbours too, and the whole binary's scattered start-up code kept about 2 MB more
of it resident at rest). Functions missing from the list still work; they are only placed after it.

Run it inside the build environment with an X display and a session bus, as the idle-cost benchmark runs:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
      bench/start_up_order.py build/src/kestrin-desktop cmake/kestrin-desktop.order
It runs the program under valgrind's callgrind with a scratch home and the daemon's auto-start off, stops it after
it has rested, and keeps the names callgrind saw executed in the program's own code."""

import os
import re
import signal
import subprocess
import sys
import tempfile

REST_SECONDS = 90  # under valgrind the window takes tens of seconds to show


def executed_functions(profile, program_name):
    objects, functions, names = {}, {}, set()

    def lookup(value, table):
        match = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not match:
            return value
        if match.group(2):
            table[match.group(1)] = match.group(2)
        return table.get(match.group(1))

    current_object = callee_object = None
    with open(profile, errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current_object = lookup(line[3:], objects)
            elif line.startswith("cob="):
                callee_object = lookup(line[4:], objects)
            elif line.startswith("fn="):
                name = lookup(line[3:], functions)
                if current_object and os.path.basename(current_object) == program_name:
                    names.add(name)
            elif line.startswith("cfn="):
                name = lookup(line[4:], functions)
                owner = callee_object or current_object
                if owner and os.path.basename(owner) == program_name:
                    names.add(name)
                callee_object = None
    # Callgrind's own entries ("(below main)", bare addresses) are no symbols.
    return sorted(name for name in names if name and not name.startswith(("(", "0x")))


def main():
    program, output = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="kestrin-order.") as scratch:
        # valgrind cannot read split debug information; the symbol table is all it needs.
        stripped = os.path.join(scratch, os.path.basename(program))
        subprocess.run(["objcopy", "--strip-debug", program, stripped], check=True)
        environment = {key: value for key, value in os.environ.items() if not key.startswith(("HOME", "XDG_"))}
        for directory in ("data", "config", "cache", "state", "runtime"):
            os.makedirs(os.path.join(scratch, directory), mode=0o700)
        environment.update(HOME=scratch, XDG_DATA_HOME=f"{scratch}/data", XDG_CONFIG_HOME=f"{scratch}/config",
                           XDG_CACHE_HOME=f"{scratch}/cache", XDG_STATE_HOME=f"{scratch}/state",
                           XDG_RUNTIME_DIR=f"{scratch}/runtime", KESTRIN_DAEMON_DISABLE_AUTO_START="1",
                           NO_AT_BRIDGE="1", GTK_A11Y="none")
        profile = os.path.join(scratch, "callgrind.out")
        child = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={profile}",
                                  stripped], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            child.wait(timeout=REST_SECONDS)
            sys.exit(f"{program} ended before it had rested")
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        names = executed_functions(profile, os.path.basename(stripped))
    with open(output, "w") as order:
        order.write("".join(f"{name}\n" for name in names))
    print(f"{len(names)} functions written to {output}")


if __name__ == "__main__":
    main()
