// Win32 back-end members of TApplication (none); included inside the class
// in vcl/forms.h.
