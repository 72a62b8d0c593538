// The order in which the kernel's locks nest, outermost first. A thread that
// holds a lock takes only locks further down this list; two locks on one
// line are never held together. Adding a lock means adding it here. The
// locks of levels 2, 3, 5 and 8 own their data (Guarded<T>).
//
//   1. boot lock                 kernel_boot.cpp   Boot and Shutdown
//   2. driver loader lock        driver_loader.cpp one load or unload at a
//                                time; DriverEntry and the unload routine
//                                run under it (on a system thread the loader
//                                waits for), so all below may nest in it
//   3. volume list lock          volumes.cpp       adds and clears volumes;
//                                creates devices and DOS definitions inside
//   4. namespace lock            object_namespace.cpp (recursive) names,
//      | registry lock           links, drivers' device lists / registry_store.cpp
//                                (recursive) keys and values, the file saved
//                                under it; never held together
//   5. process table lock        process_handles.cpp
//   6. I/O lock                  share_access.cpp  share records, device open
//                                counts, volume locks; only host calls inside
//   7. one object's own lock     a handle table's, a token's, a mutant's (the
//                                mutant list first), a file object's position
//                                lock, a driver's flight lock
//   8. kernel tables             pool blocks, thread bodies, live system
//                                threads, live requests (16 shards), the host
//                                root device: Guarded<T>, nothing inside but 9
//   9. debug log lock            debug_log.cpp     innermost: any code may
//                                log under any lock above; the log's sink runs
//                                under it and takes no kernel lock
//
// No lock from 3 to 8 is held while a driver's code runs (a dispatch or
// unload routine), nor while the last handle of an object is closed
// (Object::LastHandleClosed).
#pragma once
