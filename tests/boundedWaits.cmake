# Every timed wait of the library waits until one deadline, taken once before it begins
# (Condition::WaitUntil, WaitableObjectImpl::WaitUntil and Clock::WaitUntil on the process clock
# with Basalt::System::DeadlineAfter; wait_until where real time is meant). A relative wait that
# starts again after every wake-up can overrun without end, so none is left: this check fails on
# any call of one. The one-shot TimedWait is defined in the lock files; drctl is a tool whose demo
# paces its output, not a wait for anything.
# Run as: cmake -DSOURCE_DIR=<repository> -P boundedWaits.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/public/*.h)
set(exempt "^(public/basalt/lock\\.h|src/basalt/lock\\.cpp|src/drctl/.*)$")
# A relative wait, or a deadline made inside the wait call itself (made again on every round).
set(relativeWait "(wait_for|TimedWait|sleep_for|sleep_until|usleep|nanosleep)[ \t]*\\(|WaitUntil[ \t]*\\(.*NowMicros[ \t]*\\(")
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "${exempt}")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "${relativeWait}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Relative timed waits in the library (wait until one deadline instead):${found}")
endif()
