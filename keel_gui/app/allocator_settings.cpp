// The server programs allocate through jemalloc (linked in their build), which reads its
// settings from this symbol when the program starts; MALLOC_CONF in the environment still
// overrides them.
//
// A catalogue's records are replaced a few times while a library is probed, each time beside
// short-lived blocks of the probe results and rebuilds. glibc's malloc kept the pages of those
// mixed blocks resident long after the library settled; jemalloc keeps blocks of one size
// class together and hands back a page as soon as nothing on it is in use:
// - one arena for every thread but the connection loops, which have theirs (host_runtime.cpp):
//   a second shared arena only held half-used slabs of its own (a first start of 10,000
//   titles 1.95 of library.json rather than 2.04, settling in about the same time); an arena
//   kept apart for the catalogue's records cost as much as it saved;
// - no thread caches: the runtime has about fifty threads, each of which would keep freed
//   blocks of every size for itself; even small caches (blocks to 256 bytes, 8 of a size) put
//   a first start of 10,000 titles above twice library.json;
// - freed pages are returned at once (no decay), so resident memory follows what is in use;
//   background purging threads with a 1 s decay held more as well;
// - one background thread all the same: the connection loops' arenas keep emptied pages a tenth
//   of a second (thread_arena.cpp), and without it they are returned only at the loop's next
//   allocation, so an idle loop held the pages of its last large answer (a first start of
//   10,000 titles 2.09 of library.json rather than 2.05).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache:false,dirty_decay_ms:0,muzzy_decay_ms:0,background_thread:true,"
    "max_background_threads:1";
}
