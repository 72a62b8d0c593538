// Win32 back-end members of TFont; included inside the class in vcl/controls.h.
 public:
  ~TFont() override;
  // The font as a GDI object, made on first use after a change.
  [[nodiscard]] HFONT Handle();

 private:
  void Changed();
  HFONT handle_ = nullptr;
