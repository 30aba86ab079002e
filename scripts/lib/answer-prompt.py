#!/usr/bin/env python3
"""Runs a command on a terminal of its own and answers one prompt.

    answer-prompt.py PROMPT ANSWER_ENV DONE SECONDS -- COMMAND...

Waits for PROMPT in what COMMAND prints and for the terminal's echo to be
off, types the value of the environment variable ANSWER_ENV followed by
Enter (so the answer is never on a command line nor shown), then waits for
DONE. Prints what COMMAND printed. Exit status 0 when
DONE was seen within SECONDS, 1 otherwise; COMMAND is ended at the end (three
seconds after DONE, so that it can finish what DONE announced).
For programs that read a password from their controlling terminal only,
such as polkit's pkttyagent.
"""
import os
import pty
import select
import signal
import sys
import termios
import time

LINGER_SECONDS = 3.0


def chunks(fd: int, until: float):
    """What the command prints, piece by piece, until `until` (a monotonic
    time) or until it closes its terminal."""
    while time.monotonic() < until:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the command ended and closed the terminal
            return
        if not chunk:
            return
        yield chunk


def show(chunk: bytes, answer: str) -> None:
    """Prints what the command printed; whatever happens, never the answer."""
    if answer:
        chunk = chunk.replace(answer.encode(), b"***")
    sys.stdout.write(chunk.decode("utf-8", "replace"))
    sys.stdout.flush()


def wait_for_echo_off(fd: int, deadline: float) -> bool:
    """True once the terminal's echo is off (Linux: the master side reads
    the terminal's settings), plus a moment for the flush that may follow."""
    while time.monotonic() < deadline:
        if not termios.tcgetattr(fd)[3] & termios.ECHO:
            time.sleep(0.2)
            return True
        time.sleep(0.05)
    return False


def main() -> int:
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    prompt, answer_env, done, seconds = sys.argv[1:5]
    command = sys.argv[6:]
    answer = os.environ.get(answer_env)
    if answer is None:
        print(f"answer-prompt: {answer_env} is not set", file=sys.stderr)
        return 2
    deadline = time.monotonic() + float(seconds)

    pid, fd = pty.fork()
    if pid == 0:
        os.environ.pop(answer_env, None)
        os.execvp(command[0], command)

    seen = b""
    answered = False
    ok = False
    for chunk in chunks(fd, deadline):
        show(chunk, answer)
        seen += chunk
        if not answered and prompt.encode() in seen:
            # The prompt comes before the program turns echo off (and
            # flushes what was typed ahead): wait for that first.
            if not wait_for_echo_off(fd, deadline):
                break
            os.write(fd, answer.encode() + b"\n")
            answered = True
            seen = b""
        elif answered and done.encode() in seen:
            ok = True
            break
    if ok:
        # DONE is printed before the program has answered its own peer (a
        # polkit agent replies to polkitd after it prints the outcome): let
        # it finish before it is ended.
        for chunk in chunks(fd, time.monotonic() + LINGER_SECONDS):
            show(chunk, answer)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
