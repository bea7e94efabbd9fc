#pragma once

// How a CFileDialog request sets up the Qt chooser (private; tests inspect it).

class QFileDialog;
class CFileDialog;

void ConfigureQtFileChooser(QFileDialog& chooser, const CFileDialog& request);
