// Qt back-end members of TApplication; included inside the class in
// vcl/forms.h.
 private:
  void Done();
  bool running_ = false;
