// The order in which the kernel's locks nest, outermost first. A thread that
// holds a lock takes only locks further down this list; two locks on one
// line are never held together. Adding a lock means adding it here.
//
// Every lock from 2 to 9 owns the data it guards. All but a handle table's
// (whose lock and entries are private members of its class) are a
// Guarded<State> (kernel_guarded.h), whose state is reached only inside
// with() or through a Locked handle. Where the data sits in objects that live elsewhere (a
// device's open count, a key's values, an object's name), the object keeps
// it in a LockedBy<State, T> field, which hands it out only as
// field.in(state), with the state of a held lock in hand. No lock is
// recursive: code under a lock calls the state's own functions.
//
//   1. boot lock                 kernel_boot.cpp   orders Boot and Shutdown;
//                                the boot state they set is read without it
//                                (see below)
//   2. driver loader lock        driver_loader.cpp Guarded<Loader>: loaded
//                                images, leaks at the last unload. One load
//                                or unload at a time; DriverEntry and the
//                                unload routine run under it (on a system
//                                thread the loader waits for), so all below
//                                may nest in it
//   3. volume list lock          volumes.cpp       Guarded<VolumeList>; adds
//                                and clears volumes, creating devices and
//                                DOS definitions inside
//   4. namespace lock            object_namespace.cpp Guarded<Namespace>: the
//                                tree, "\??", each user's own DOS devices;
//                                LockedBy: Object::naming (name, directory,
//                                permanence), Directory::children,
//                                SymbolicLink::targets, DriverImage::devices
//      | registry lock           registry_store.cpp Guarded<Registry>: the
//                                key tree and the file it is saved to (saved
//                                under the lock); LockedBy: each key's
//                                parent, subkeys, values, deletion, time
//   5. process table lock        process_handles.cpp Guarded<Processes>
//   6. I/O lock                  share_access.cpp  Guarded<OpenState>: share
//                                records; LockedBy: DeviceNode::use (open
//                                count, volume lock, dismount),
//                                FileObj::sharing (counted share, delete on
//                                close and for whom); only host calls inside
//   7. one object's own lock     Guarded inside the object: a token's
//                                privileges, a mutant's ownership (the mutant
//                                list, Guarded, first); a handle table's lock
//                                and entries are private to its class
//   8. kernel tables             pool blocks, thread bodies, live system
//                                threads, the IRP pool's free list, the host
//                                root device: Guarded<T>, nothing inside but 9
//   9. debug log lock            debug_log.cpp     Guarded<LogBook>:
//                                innermost: any code may log under any lock
//                                above; the log's sink runs under it and
//                                takes no kernel lock
//
// No lock from 3 to 8 is held while a driver's code runs (a dispatch or
// unload routine), nor while the last handle of an object is closed
// (Object::LastHandleClosed).
//
// Two mutexes stay beside what they order: a file object's position lock
// (7), over FILE_OBJECT::CurrentByteOffset, a field of the structure drivers
// are handed and read themselves; a driver's flight lock (7), which only
// pairs its condition variable with the atomic count of calls in flight. Likewise DRIVER_OBJECT::DeviceObject and DEVICE_OBJECT::Flags are
// the driver's structures: the kernel changes them under the namespace lock
// (with the device list), which orders the kernel's own changes and nothing
// more. The boot state (booted, architecture, configuration) is written by
// Boot and Shutdown alone, under the boot lock, and read freely by calls
// that run between them.
#pragma once
