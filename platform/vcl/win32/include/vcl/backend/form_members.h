// Win32 back-end members of TForm; included inside the class in vcl/forms.h.
 public:
  // The window procedure of every form: hands commands and notifications
  // to the control they come from.
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  [[nodiscard]] RECT ClientRect() const;
