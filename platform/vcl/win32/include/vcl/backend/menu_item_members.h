// Win32 back-end members of TMenuItem; included inside the class in vcl/menus.h.
 private:
  bool enabled_ = true;
  bool visible_ = true;
