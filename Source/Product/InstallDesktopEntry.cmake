# Run by `cmake --install`: the desktop entry names the front-end by the path it has under the prefix being
# installed to, which is only known now.
set(QOR_FRONTEND_LINK "${CMAKE_INSTALL_PREFIX}/bin/tervalonix-orvanta")
# Inside Exec's double quotes these would need escapes; no prefix needs them.
if(QOR_FRONTEND_LINK MATCHES "[\"`$\\\\]")
  message(FATAL_ERROR "The install prefix must not contain \", `, $ or \\: ${CMAKE_INSTALL_PREFIX}")
endif()
# Quoted only where the path needs it: launchers that split Exec at blanks (xdg-open without a desktop) take quotes
# for part of the name.
if(QOR_FRONTEND_LINK MATCHES "[ \t'<>~|&;*?#()]")
  set(QOR_FRONTEND_EXEC "\"${QOR_FRONTEND_LINK}\"")
else()
  set(QOR_FRONTEND_EXEC "${QOR_FRONTEND_LINK}")
endif()
configure_file("${QOR_DESKTOP_TEMPLATE}" "${QOR_DESKTOP_STAGING}/com.Tervalonix.Orvanta.Frontend.desktop" @ONLY)
file(INSTALL "${QOR_DESKTOP_STAGING}/com.Tervalonix.Orvanta.Frontend.desktop"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
