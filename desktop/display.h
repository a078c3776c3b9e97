// Display backend choice, made before anything graphical exists.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::display {

// wants_x11 is the pure decision: a user's GDK_BACKEND wins; a Windows
// subsystem environment (WSL_DISTRO_NAME, or a kernel release naming
// "microsoft") asks for X11.
bool wants_x11(const std::string& kernel_release, const std::optional<std::string>& wsl_distro,
               const std::optional<std::string>& gdk_backend);

// paints_on_cpu is the pure decision for how web pages are painted: with
// no graphics device to render on (no render node in /dev/dri, or a user
// asking for software GL), GL is the CPU imitating a GPU, and painting on
// the CPU directly is far quicker (the first frame of the home screen
// takes ~40 ms instead of ~180 ms). A user's own choice of that renderer
// (its variable set, to anything) wins.
bool paints_on_cpu(bool has_render_node, const std::optional<std::string>& software_gl,
                   bool user_chose_renderer);

// choose reads the environment and /proc/sys/kernel/osrelease and sets
// GDK_BACKEND=x11 when wants_x11 says so.
void choose();

// choose_painting turns the web view's CPU painting on when paints_on_cpu
// says so, for this process and the web processes it starts.
void choose_painting();

// allocator_tunables answers GLIBC_TUNABLES for the processes we start
// (the web processes above all), from its current value: a fixed mmap
// threshold of 1 MiB is added unless the value names a threshold itself.
// The web process's painting threads free buffers of a megabyte and more
// (a downscaled picture's levels, tiles) into per-thread arenas, which
// kept them after the pictures had gone; above a fixed threshold such
// blocks are mapped and returned to the system when freed.
std::string allocator_tunables(const std::optional<std::string>& current);

// choose_allocator sets GLIBC_TUNABLES to allocator_tunables of its value.
// This process read it at its start already: only those it starts differ.
void choose_allocator();

// env_text answers an environment variable, or none when it is unset or not
// valid UTF-8.
std::optional<std::string> env_text(const char* name);

// valid_utf8 says whether text is well-formed UTF-8.
bool valid_utf8(const std::string& text);

}  // namespace ostrelid::display
