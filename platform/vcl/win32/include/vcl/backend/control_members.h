// Win32 back-end members of TControl; included inside the class in
// vcl/controls.h. Each control owns one real window, made when the control
// gets its parent.
 public:
  // ClassName is the window class the control's window is made of.
  TControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle = 0);

  // The window behind the control (null before it has a parent).
  [[nodiscard]] HWND Handle() const { return hwnd_; }
  // The control that owns a window of this library, or null.
  [[nodiscard]] static TControl* FromHandle(HWND hwnd);

  // What the parent's window procedure hands on: WM_COMMAND codes and
  // WM_NOTIFY records addressed to this control.
  virtual void Command(WORD code);
  virtual LRESULT Notify(NMHDR* header);

 protected:
  // Makes the window once there is a parent to hold it.
  void CreateHandle(HWND parent);
  // Called after the window exists, to push the stored state into it.
  virtual void HandleCreated() {}
  void ApplyFont();
  virtual int GetLeft() const { return left_; }
  virtual int GetTop() const { return top_; }
  virtual int GetWidth() const { return width_; }
  virtual int GetHeight() const { return height_; }
  void SetText(const std::string& text);

  HWND hwnd_ = nullptr;
  const char* className_;
  DWORD style_;
  DWORD exStyle_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::string text_;
