#pragma once

class QProcess;

// In a child process between fork and exec: marks every descriptor from 3 up close-on-exec, so
// the program run holds none of this process's files and sockets (a socket accepted or a folder
// descriptor duplicated by another thread at the moment of the fork above all). Only calls that
// are safe after fork.
void kivsCloseInheritedDescriptorsOnExec();

// Makes `process` run its program with no descriptor of this process beyond its standard
// streams.
void kivsStartWithoutInheritedDescriptors(QProcess &process);
