// Qt back-end members of TImage (none); included inside the class in
// vcl/extctrls.h.
