// The order in which the kernel's locks nest, outermost first. A thread that
// holds a lock takes only locks further down this list; two locks on one
// line are never held together. Adding a lock means adding it here.
//
// The locks of 2 to 6 own the data they guard, and so do those of 8 but
// the live requests': each is a Guarded<State> (kernel_guarded.h), whose
// state is reached only inside with() or through a Locked handle. Where the data sits in objects that live elsewhere (a
// device's open count, a key's values, an object's name), the object keeps
// it in a LockedBy<State, T> field, which hands it out only as
// field.in(state), with the state of a held lock in hand. No lock is
// recursive: code under a lock calls the state's own functions.
//
//   1. boot lock                 kernel_boot.cpp   Boot and Shutdown; owns
//                                the boot state it sets up and tears down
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
//   7. one object's own lock     a handle table's, a token's, a mutant's (the
//                                mutant list, Guarded, first), a file
//                                object's position lock, a driver's flight
//                                lock: private members of their object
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
//
// Left to the driver's side of the line: DRIVER_OBJECT::DeviceObject and
// DEVICE_OBJECT::Flags are structures drivers read and write themselves;
// the kernel changes them under the namespace lock (with the device list),
// which orders the kernel's own changes and nothing more.
#pragma once
