// Win32 back-end members of TButton; included inside the class in
// vcl/stdctrls.h.
 public:
  void Command(WORD code) override;
