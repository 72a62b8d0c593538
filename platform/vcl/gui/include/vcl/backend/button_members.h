// Qt back-end members of TButton (none); included inside the class in
// vcl/stdctrls.h.
