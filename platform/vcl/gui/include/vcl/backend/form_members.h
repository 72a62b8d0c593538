// Qt back-end members of TForm; included inside the class in vcl/forms.h.
 public:
  // Width of the side borders and height of the caption bar that the outer
  // size adds to the client area.
  [[nodiscard]] int FrameWidth() const;
  [[nodiscard]] int CaptionHeight() const;

 protected:
  int GetLeft() const override;
  int GetTop() const override;
  int GetWidth() const override;
  int GetHeight() const override;
