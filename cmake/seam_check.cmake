# The check that no product code calls the operating system but through the platform seam.
#
#   cmake -DNM=nm -DFILES="lib1.a;obj.o;..." -P seam_check.cmake
#
# Lists the undefined symbols of each static library or object file (nm -u) and fails on any
# C library call that reaches the operating system (the deny list below, with the C library's
# 64-bit and checked variants), naming the file, the member and the symbol. The platform
# backends (platform/, sim/) are the only code that may make these calls, and are not given.
cmake_minimum_required(VERSION 3.25)
set(DENIED
  # files and descriptors
  open open64 openat openat64 creat creat64 __open_2 __open64_2 __openat_2 __openat64_2
  close read __read_chk write pread pread64 __pread_chk __pread64_chk pwrite pwrite64
  lseek lseek64 ftruncate ftruncate64 fsync fdatasync dup dup2 dup3 pipe pipe2 fcntl fcntl64
  ioctl flock lockf lockf64 mmap mmap64 munmap mprotect
  stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 statx __xstat __xstat64 __lxstat
  __lxstat64 __fxstat __fxstat64 __fxstatat __fxstatat64 access faccessat
  chmod fchmod fchmodat chown fchown lchown fchownat unlink unlinkat rename renameat mkdir
  mkdirat rmdir link symlink readlink truncate opendir fdopendir readdir readdir64 fopen
  fopen64 freopen
  # sockets and waiting
  socket socketpair bind listen accept accept4 connect send sendto sendmsg recv __recv_chk
  recvfrom __recvfrom_chk recvmsg shutdown setsockopt getsockopt getsockname getpeername
  poll __poll_chk ppoll select pselect epoll_create epoll_create1 epoll_ctl epoll_wait
  # time and sleeps
  time clock_gettime gettimeofday localtime localtime_r gmtime_r mktime usleep nanosleep
  clock_nanosleep sleep alarm
  # the process
  getpid getppid getuid geteuid getgid getegid getpwnam getpwnam_r getpwuid getpwuid_r
  sigaction signal kill raise fork vfork execve execv execvp system popen waitpid)

if(NOT NM OR NOT FILES)
  message(FATAL_ERROR "seam_check.cmake: NM and FILES are required")
endif()
set(found "")
list(REMOVE_ITEM FILES "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -u -A -P ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # "archive[member]: symbol U" (nm -A -P); the symbol without its version.
    if(line MATCHES "^(.*): ([^ @]+)(@[^ ]*)? [Uw]")
      set(where "${CMAKE_MATCH_1}")
      set(symbol "${CMAKE_MATCH_2}")
      # A 32-bit unit with a 64-bit time_t (armhf) calls the C library's time64 entries:
      # __ioctl_time64, __stat64_time64, __clock_gettime64, __localtime64_r, __recvmsg64, ...
      # They count as the call they stand for.
      string(REGEX REPLACE "^__(.+)_time64$" "\\1" call "${symbol}")
      string(REGEX REPLACE "^__([a-z_]+[a-z])64$" "\\1" call "${call}")
      string(REGEX REPLACE "^__([a-z_]+[a-z])64_r$" "\\1_r" call "${call}")
      if(symbol IN_LIST DENIED OR call IN_LIST DENIED)
        if(call STREQUAL symbol)
          list(APPEND found "${where}: ${symbol}")
        else()
          list(APPEND found "${where}: ${call} (${symbol})")
        endif()
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH FILES checked)
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "calls of the operating system around the platform seam:\n  ${text}")
endif()
message(STATUS "${checked} libraries and objects: every operating-system call through the seam")
