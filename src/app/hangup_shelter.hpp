#pragma once

// A start that ignores hang-ups (one by "nohup", whose terminal may close
// while the program runs) keeps every part of the program out of the hang-up.
// The program itself keeps the signal ignored, but the web engine's page and
// network processes are started with every signal's default action (GLib's
// spawning resets SIGHUP in each child, whatever the parent set), and they
// share the program's process group: the SIGHUP a shell sends its job's group
// as its terminal goes would end both. So such a start splits in two before
// anything else runs: this process stays in the job and answers for the
// program (its requests to end it are passed on, its exit code is the
// program's), and the program runs on in a child in a session of its own,
// out of the reach of the terminal and of any signal sent to the job.

#include <optional>

namespace vantorel::app {

// Called first thing in main, before any thread exists. Returns nothing in
// the process that goes on as the program (the only one when hang-ups are
// not ignored, or the split cannot be had), and the exit code to end with in
// the process that stayed in the job, once the program has ended.
std::optional<int> shelter_from_hangups();

}  // namespace vantorel::app
