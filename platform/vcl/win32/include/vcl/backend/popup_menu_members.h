// Win32 back-end members of TPopupMenu (none: Popup shows the menu until an
// item is chosen or it is dismissed); included inside the class in
// vcl/menus.h.
