// Win32 back-end members of TWinControl; included inside the class in
// vcl/controls.h.
 public:
  TWinControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle = 0);

 protected:
  void HandleCreated() override;
