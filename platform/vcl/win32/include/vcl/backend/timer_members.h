// Win32 back-end members of TTimer (a thread timer of the message loop);
// included inside the class in vcl/extctrls.h.
 public:
  // The message loop's call for the timer with this id.
  static void CALLBACK Fired(HWND, UINT, UINT_PTR id, DWORD);

 private:
  UINT_PTR id_ = 0;
