// Win32 back-end members of TImage (a static control with a bitmap);
// included inside the class in vcl/extctrls.h.
 public:
  void Command(WORD code) override;

 protected:
  void HandleCreated() override;
