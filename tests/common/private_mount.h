#pragma once
// Runs a piece of a test in a child process inside a private mount namespace
// with a small tmpfs mounted at `dir`, so "disk full" and "read-only" really
// happen even as root. The child's return value is its exit status.

#include <QString>
#include <functional>

enum class MountKind { ReadWrite, ReadOnly };

// Returns the child's exit status, or -1 when the namespace cannot be made
// (then the caller skips). `prepare` runs before a read-only remount.
int run_with_tmpfs(const QString& dir, size_t bytes, MountKind kind,
                   const std::function<void()>& prepare,
                   const std::function<int()>& body);

bool private_mounts_available();
